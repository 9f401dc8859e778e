// The key file that a certificate's deploy directory holds when its private
// key is not a plain PEM file, written for a key the agent has just
// generated: a key reference ("privkey.keyref" for a TPM object,
// "privkey.sealed.enc" for a software-sealed blob, or the rule's name for
// "privkey" / "key"), or copies of a TPM-wrapped blob and its sidecar
// ("privkey.tpmwrap.enc", "privkey.tpmwrap.json").
//
// A rule's file name never leads out of the deploy directory: a name that
// holds "/" or "\", or is "." or "..", is refused.
//
// Static; called on the certificate sync thread.
#ifndef VARNEL_AGENT_KEYS_MATERIAL_AGENT_KEY_MATERIAL_PERSISTENCE_H_
#define VARNEL_AGENT_KEYS_MATERIAL_AGENT_KEY_MATERIAL_PERSISTENCE_H_

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_key_generation_result.h"

namespace Varnel::Agent::Keys {

class AgentKeyMaterialPersistence {
 public:
  using ResolveDestinationDir = std::function<std::filesystem::path(
      std::string_view primary_dns_name, const Shared::Configuration::ClientCertificateRule& rule)>;

  // The key file's name in the deploy directory: the rule's FileNames entry
  // for "privkey", else for "key" (under Tpm normalized to ".keyref" and
  // reduced to its last component), else "privkey.tpmwrap.json",
  // "privkey.keyref" or "privkey.sealed.enc" by custody. A rule name that
  // would leave the directory: ArgumentError.
  static std::string ResolvePrivateKeyFileName(const Shared::Configuration::ClientCertificateRule& rule,
                                               Shared::Keys::AgentKeyCustodyKind storage);

  // Writes the deploy-directory key file of `generated`. Failing to resolve
  // the name or directory throws; after that an I/O or permission failure is
  // logged ("issue: {Domain} could not write private key reference to
  // {Path}; continuing with issuance request") and swallowed.
  static void TryPersistAsync(const Shared::Configuration::ClientConfig& config, std::string_view primary_dns_name,
                              const Shared::Configuration::ClientCertificateRule& rule,
                              const Shared::Keys::AgentKeyGenerationResult& generated,
                              Shared::Keys::AgentKeyCustodyKind storage, const ResolveDestinationDir& resolve_destination_dir,
                              Shared::Diagnostics::ILogger& logger, std::stop_token stop);

  // Copies the TPM-wrapped blob and sidecar of `object_label` from the
  // certificate storage directory into `destination_dir` (0600, blob first,
  // sidecar last). A key still waiting for promotion is the one copied; a
  // missing source file is skipped.
  static void CopyTpmWrappedDeployableMaterial(const Shared::Configuration::ClientConfig& config,
                                               std::string_view object_label,
                                               const std::filesystem::path& destination_dir);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_MATERIAL_AGENT_KEY_MATERIAL_PERSISTENCE_H_
