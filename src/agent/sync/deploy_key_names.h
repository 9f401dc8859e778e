// The names under which a certificate's private key is kept: the TPM-safe
// label of a DNS name, the certificate's default object label, the
// directory form of a label, and the deploy-directory key file of a
// custody (and the reading of such a file). Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_DEPLOY_KEY_NAMES_H_
#define VARNEL_AGENT_SYNC_DEPLOY_KEY_NAMES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/keys/material/assigned_key_labels.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Sync {

class DeployKeyNames {
 public:
  static constexpr std::string_view kTpmWrapBlobFileName = "privkey.tpmwrap.enc";
  static constexpr std::string_view kTpmWrapSidecarFileName = "privkey.tpmwrap.json";
  static constexpr std::string_view kKeyReferenceFileName = "privkey.keyref";
  static constexpr std::string_view kSealedReferenceFileName = "privkey.sealed.enc";

  // Every character that is not an ASCII letter or digit becomes "-", then
  // leading and trailing "-" are trimmed. (DNS names reach the agent in
  // their ASCII form.)
  static std::string TpmSafeLabel(std::string_view dns_name);

  // The rule's TpmObjectLabel when set, else the TPM-safe label. Nothing
  // when that names one of the agent's own keys: such a certificate has no
  // key the sync may create, use or destroy.
  static std::optional<std::string> TryDefaultObjectLabel(const Shared::Configuration::ClientConfig& config,
                                                          const Shared::Configuration::ClientCertificateRule* rule,
                                                          std::string_view dns_name);

  // The label the cycle's assignment (CertificateKeyLabels) gives the name,
  // else TryDefaultObjectLabel (no assignment, or a name it never saw).
  using AssignedLabels = Keys::AssignedKeyLabels;
  static std::optional<std::string> TryObjectLabel(const Shared::Configuration::ClientConfig& config,
                                                   const Shared::Configuration::ClientCertificateRule* rule,
                                                   std::string_view dns_name, const AssignedLabels* assigned);

  // The TPM-safe label in its file-name form ("key" when blank).
  static std::string DirectoryLabel(std::string_view dns_name);

  // Blank, "agent-identity", "agent-rotate-*" and "varnel-dek-wrap": the
  // agent's own keys, never a certificate's.
  static bool IsNonDeployableTpmObjectLabel(std::string_view label) noexcept;

  // The deploy-directory key file of a custody: the rule's FileNames entry
  // for "privkey", else "key" (as a ".keyref" name under Tpm), else
  // "privkey.tpmwrap.json", "privkey.keyref" or "privkey.sealed.enc".
  static std::string DeployKeyFileName(const Shared::Configuration::ClientCertificateRule* rule,
                                       Shared::Keys::AgentKeyCustodyKind custody);

  // The key reference in a regular file `path`, or nothing when there is
  // none or it does not read.
  static std::optional<Shared::Keys::AgentPrivateKeyReference> TryReadReference(const std::filesystem::path& path);

  // The rule's FileNames entry for `type`, if any.
  static std::optional<std::string> RuleFileName(const Shared::Configuration::ClientCertificateRule* rule,
                                                 std::string_view type);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_DEPLOY_KEY_NAMES_H_
