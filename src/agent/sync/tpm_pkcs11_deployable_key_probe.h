// Looks for a certificate's private key among the TPM's PKCS#11 objects:
// whether an object of a label exists, which object's public key matches a
// certificate, and which private-key labels the token holds.
//
// Every probe works through the process's shared module instance (or the
// in-memory token), never a module instance of its own: releasing one would
// finalise the module for the whole process and leave the sessions of the
// heartbeat, the terminal and the mesh dead. Each probe opens and closes its
// own session under TpmPkcs11AccessGate.
//
// A probe returns true when it ran; its result says whether the object was
// found. `skip_reason` is the operator sentence of a probe that could not
// look (agent-wide custody not TPM, token not ready, a PKCS#11 failure);
// then the result is not found, but nothing is known about the object.
//
// Stateless; any thread (the gate serialises token access).
#ifndef VARNEL_AGENT_SYNC_TPM_PKCS11_DEPLOYABLE_KEY_PROBE_H_
#define VARNEL_AGENT_SYNC_TPM_PKCS11_DEPLOYABLE_KEY_PROBE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/agent_key_store_host.h"
#include "agent/keys/tpm/i_pkcs11_library.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"

namespace Varnel::Agent::Sync {

class TpmPkcs11DeployableKeyProbe {
 public:
  static constexpr std::string_view kNotTpmCustody = "agent is not configured for TPM PKCS#11 object custody";

  struct Result {
    bool Found = false;
    std::string ObjectLabel;
    std::string TokenLabel;
    std::string StorePath;
    std::string ModulePath;
    std::string TpmDevicePath;
    friend bool operator==(const Result&, const Result&) = default;
  };

  // The certificate's custody is the TPM.
  static bool ShouldProbeForClientSuppliedKey(const Shared::Configuration::ClientConfig& config,
                                              const Shared::Configuration::ClientCertificateRule* rule);

  static bool TryProbeObject(const Shared::Configuration::ClientConfig& config, std::string_view object_label,
                             std::optional<Result>& result, std::string& skip_reason,
                             const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // The first deployable private-key object whose public key is the
  // certificate's (RSA of any size; an EC certificate never matches).
  static bool TryFindTpmObjectLabelForCertificate(const Shared::Configuration::ClientConfig& config,
                                                  const Shared::Crypto::X509Certificate& certificate,
                                                  std::string& object_label, std::optional<Result>& result,
                                                  const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // Every private-key label of the token (the agent's own included); true
  // when the probe ran and the list is not empty.
  static bool TryListPrivateKeyLabels(const Shared::Configuration::ClientConfig& config,
                                      std::vector<std::string>& labels, std::string& skip_reason,
                                      const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // Whether the private-key object `label` of an open session is the
  // certificate's key: an RSA certificate (of any size) whose public key
  // equals the object's. Errors count as no match.
  static bool TryMatchCertificateToTpmLabel(const std::shared_ptr<Tpm::IPkcs11Library>& library,
                                            Tpm::Pkcs11Handle session, std::string_view label,
                                            const Shared::Crypto::X509Certificate& certificate);

  // "/dev/tpmrm0" when that device exists, else "/dev/tpm0".
  static std::string ResolveTpmDevicePath();
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_TPM_PKCS11_DEPLOYABLE_KEY_PROBE_H_
