// Whether a synced certificate has a usable private key on this host,
// wherever the key lives: TPM-wrapped copies, a TPM key reference whose
// object still exists, a software-sealed blob, a PEM file, the agent's own
// identity key, or a TPM object whose public key matches the deployed leaf.
// The missing-key pass re-obtains a key only when this says there is none.
//
// Stateless; used on the sync worker thread (token probes go through the
// PKCS#11 access gate).
#ifndef VARNEL_AGENT_SYNC_DEPLOYABLE_PRIVATE_KEY_AVAILABILITY_H_
#define VARNEL_AGENT_SYNC_DEPLOYABLE_PRIVATE_KEY_AVAILABILITY_H_

#include <filesystem>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Sync {

class DeployablePrivateKeyAvailability {
 public:
  static bool HasUsablePrivateKey(const Shared::Configuration::ClientConfig& config, std::string_view primary_dns_name,
                                  const Shared::Configuration::ClientCertificateRule* rule,
                                  const std::filesystem::path& directory, std::string_view manifest_key_source,
                                  const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // A leaf certificate is deployed and HasUsablePrivateKey is false.
  static bool IsMissingLocalPrivateKeyForSyncedCertificate(
      const Shared::Configuration::ClientConfig& config, std::string_view primary_dns_name,
      const Shared::Configuration::ClientCertificateRule* rule, const std::filesystem::path& directory,
      std::string_view manifest_key_source, const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // The rule's "privkey" (else "key") file when the scan meets it first,
  // else any ".pem" file whose name holds "priv" or "key": whether it is a
  // PEM private key.
  static bool HasDeployablePemPrivateKey(const std::filesystem::path& directory,
                                         const Shared::Configuration::ClientCertificateRule* rule);

  // The PEM private-key file the location line names, if any.
  static std::filesystem::path FindPemPrivateKey(const std::filesystem::path& directory,
                                                 const Shared::Configuration::ClientCertificateRule* rule);

  // Whether a manifest key source names a client-supplied / server-generated
  // key ("client_supplied" / "server_generated", trimmed, any case).
  static bool IsClientSuppliedWord(std::string_view key_source);
  static bool IsServerGeneratedWord(std::string_view key_source);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_DEPLOYABLE_PRIVATE_KEY_AVAILABILITY_H_
