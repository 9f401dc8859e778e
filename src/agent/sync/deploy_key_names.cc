/*
 * Derives the names a certificate's private key is kept under from its DNS name and rule, leaving
 * label resolution, directory sanitizing, reserved-label checks and key-file resolution to shared
 * helpers. TpmSafeLabel is the first step of both DirectoryLabel and TryDefaultObjectLabel. An
 * ArgumentError from a shared resolver becomes nothing for an object label and the custody's fixed
 * file name for a key file.
 */
#include "agent/sync/deploy_key_names.h"

#include <system_error>

#include "agent/keys/material/agent_key_material_persistence.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Agent::Sync {

using Shared::Configuration::ClientCertificateRule;
using Shared::Keys::AgentKeyCustodyKind;

// For example "*.Example.com." becomes "--Example-com-" and then "Example-com"; case is kept,
// inner runs such as "a..b" stay "a--b", and bytes outside ASCII become "-".
std::string DeployKeyNames::TpmSafeLabel(std::string_view dns_name) {
  std::string label;
  label.reserve(dns_name.size());
  for (char c : dns_name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    label.push_back(keep ? c : '-');
  }
  std::size_t first = label.find_first_not_of('-');
  // A name of only separators, or an empty one, gives an empty label.
  if (first == std::string::npos) return std::string();
  std::size_t last = label.find_last_not_of('-');
  return label.substr(first, last - first + 1);
}

std::optional<std::string> DeployKeyNames::TryDefaultObjectLabel(const Shared::Configuration::ClientConfig& config,
                                                                       const ClientCertificateRule* rule,
                                                                       std::string_view dns_name) {
  // Only ArgumentError becomes nothing; any other exception from the resolver reaches the caller.
  try {
    return Shared::Keys::AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, rule, TpmSafeLabel(dns_name));
  } catch (const Shared::Diagnostics::ArgumentError&) {
    return std::nullopt;
  }
}

std::optional<std::string> DeployKeyNames::TryObjectLabel(const Shared::Configuration::ClientConfig& config,
                                                          const ClientCertificateRule* rule, std::string_view dns_name,
                                                          const AssignedLabels* assigned) {
  if (assigned != nullptr) {
    // An assignment wins even over the rule's label; only a name it lacks falls back.
    if (std::optional<std::string> label = assigned->Find(dns_name)) return label;
  }
  return TryDefaultObjectLabel(config, rule, dns_name);
}

std::string DeployKeyNames::DirectoryLabel(std::string_view dns_name) {
  return Shared::Configuration::AgentIdentityLayout::SanitizeLabel(TpmSafeLabel(dns_name));
}

bool DeployKeyNames::IsNonDeployableTpmObjectLabel(std::string_view label) noexcept {
  return Shared::Base::IsBlank(label) || Shared::Keys::ReservedKeyLabels::IsReservedLabel(label);
}

std::optional<std::string> DeployKeyNames::RuleFileName(const ClientCertificateRule* rule, std::string_view type) {
  if (rule == nullptr) return std::nullopt;
  auto it = rule->FileNames.find(std::string(type));
  // A blank entry counts as no entry.
  if (it == rule->FileNames.end() || Shared::Base::IsBlank(it->second)) return std::nullopt;
  return it->second;
}

std::optional<Shared::Keys::AgentPrivateKeyReference> DeployKeyNames::TryReadReference(const std::filesystem::path& path) {
  std::error_code error;
  // Follows a final link; an error such as a denied lookup counts as no file.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  Shared::Keys::AgentPrivateKeyReference reference;
  std::string read_error;
  // Why the file did not read is dropped; the caller only sees nothing.
  if (!Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(path.string(), reference, read_error)) return std::nullopt;
  return reference;
}

std::string DeployKeyNames::DeployKeyFileName(const ClientCertificateRule* rule, AgentKeyCustodyKind custody) {
  if (rule != nullptr) {
    // Only ArgumentError falls through to the fixed names; other exceptions reach the caller.
    try {
      return Keys::AgentKeyMaterialPersistence::ResolvePrivateKeyFileName(*rule, custody);
    } catch (const Shared::Diagnostics::ArgumentError&) {
      // A rule name that would leave the directory is never used; the
      // custody's own name is where the agent keeps the key instead.
    }
  }
  // TpmWrappedDisk is named by its sidecar, not its blob; every other custody without a case of
  // its own, SoftwareSealed included, gets the sealed reference name.
  switch (custody) {
    case AgentKeyCustodyKind::TpmWrappedDisk:
      return std::string(kTpmWrapSidecarFileName);
    case AgentKeyCustodyKind::Tpm:
      return std::string(kKeyReferenceFileName);
    default:
      return std::string(kSealedReferenceFileName);
  }
}

}  // namespace Varnel::Agent::Sync
