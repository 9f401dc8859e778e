// Which custody tiers can hold a key the agent generates for a
// client-supplied certificate, and in which order they are tried.
//
// Probe answers what the host has, whatever the configured custody: a TPM
// device that opens and a PKCS#11 module file, and under TPM custody a ready
// token store (or, under the in-memory token switch, a token that opens a
// session). It only looks: no token store is created or repaired; the
// heartbeat reports its answer. The candidate list combines the certificate's custody,
// the server's custody requirement (a minimum), the key algorithm, the host's
// capabilities and whether an install secret exists, in the fixed tier order
// Tpm, TpmWrappedDisk, SoftwareSealed.
//
// Static; any thread (the capacity check takes TpmPkcs11AccessGate).
#ifndef VARNEL_AGENT_KEYS_CUSTODY_AGENT_KEY_CUSTODY_PROBE_H_
#define VARNEL_AGENT_KEYS_CUSTODY_AGENT_KEY_CUSTODY_PROBE_H_

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/keys/agent_key_store_host.h"
#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/tpm/tpm_pkcs11_readiness.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/certificate_key_custody_kind.h"

namespace Varnel::Agent::Keys {

// What the probe reads from the host; System() is the real one.
struct AgentKeyCustodyHost {
  AgentKeyStoreHost Keys;
  std::shared_ptr<const Tpm::ITpmDeviceProbe> Device;
  // Only DescribeMissingModule and TryPrepare are used.
  std::shared_ptr<const Tpm::ITpmPkcs11Readiness> Readiness;
  // True when the token cannot take one more key (token store not ready, or
  // no free private memory).
  std::function<bool(const Shared::Configuration::ClientConfig&)> HasNoRoomForNewPkcs11Key;

  static const AgentKeyCustodyHost& System();
};

class AgentKeyCustodyProbe {
 public:
  struct Capabilities {
    bool TpmPkcs11Available = false;
    bool TpmSealAvailable = false;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
  };

  static Capabilities Probe(const Shared::Configuration::ClientConfig& config,
                            const AgentKeyCustodyHost& host = AgentKeyCustodyHost::System());

  // The tiers allowed for one certificate's new key, in the order to try.
  // An absent requirement reads as Either (so the minimum is TpmPreferred).
  static std::vector<Shared::Keys::AgentKeyCustodyKind> BuildClientSuppliedCustodyCandidates(
      const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
      std::optional<Shared::Keys::CertificateKeyCustodyKind> requirement,
      Shared::Keys::CertificateKeyAlgorithmKind algorithm, const Capabilities& capabilities,
      const AgentKeyCustodyHost& host = AgentKeyCustodyHost::System());

  // Tpm (for a TPM minimum, with the tier available and room in the token;
  // a token whose room cannot be read is left out), TpmWrappedDisk (with
  // either capability), SoftwareSealed (always).
  static std::vector<Shared::Keys::AgentKeyCustodyKind> BuildCapabilityOrderedTiers(
      const Shared::Configuration::ClientConfig& config, Shared::Keys::CertificateKeyCustodyKind effective_minimum,
      const Capabilities& capabilities, const AgentKeyCustodyHost& host = AgentKeyCustodyHost::System());

  // The Tpm tier holds RSA keys only; the sealed tiers hold every algorithm.
  static bool TierSupportsClientSuppliedAlgorithm(Shared::Keys::AgentKeyCustodyKind tier,
                                                  Shared::Keys::CertificateKeyAlgorithmKind algorithm);
  // The tier meets the requirement; besides, a non-RSA key asked for under
  // TpmWrappedDisk may fall back to SoftwareSealed.
  static bool TierAllowedForRequirement(Shared::Keys::AgentKeyCustodyKind tier,
                                        Shared::Keys::CertificateKeyCustodyKind requirement,
                                        Shared::Keys::CertificateKeyAlgorithmKind algorithm);
  // VARNEL_AGENT_IDENTITY_SECRET is not blank or the install-secret file
  // exists (its length is checked by the store).
  static bool IsInstallSecretAvailable(const Shared::Configuration::ClientConfig& config,
                                       const AgentKeyCustodyHost& host = AgentKeyCustodyHost::System());
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_CUSTODY_AGENT_KEY_CUSTODY_PROBE_H_
