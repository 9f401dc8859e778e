/*
 * Derives the names used for a certificate's key from its DNS name and rule: a label reduced to
 * ASCII letters, digits and dashes, a TPM object label, a directory label and the file name a
 * deployed key is written under. TpmSafeLabel feeds the object and directory labels, so both see
 * the same trimmed form of the name. The deploy file name is taken from the rule's file names when
 * one is set, else from the key custody.
 */
#include "agent/sync/certificate_key_labels.h"

#include <filesystem>

#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Agent::Sync {

using Shared::Configuration::ClientCertificateRule;
using Shared::Keys::AgentKeyCustodyKind;

// Each character outside ASCII letters and digits becomes '-', then leading and trailing dashes
// are trimmed while inner runs stay: "*.wild.test" becomes "--wild-test", then "wild-test". A name
// with no letters or digits, or an empty one, yields an empty string.
std::string CertificateKeyLabels::TpmSafeLabel(std::string_view dns_name) {
  std::string label;
  label.reserve(dns_name.size());
  for (char c : dns_name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    label.push_back(keep ? c : '-');
  }
  std::size_t first = label.find_first_not_of('-');
  if (first == std::string::npos) return std::string();
  std::size_t last = label.find_last_not_of('-');
  return label.substr(first, last - first + 1);
}

// An ArgumentError from the resolver yields no label rather than propagating, so callers only have
// to handle nullopt.
std::optional<std::string> CertificateKeyLabels::TryDefaultObjectLabel(const Shared::Configuration::ClientConfig& config,
                                                                       const ClientCertificateRule* rule,
                                                                       std::string_view dns_name) {
  try {
    return Shared::Keys::AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, rule, TpmSafeLabel(dns_name));
  } catch (const Shared::Diagnostics::ArgumentError&) {
    return std::nullopt;
  }
}

std::string CertificateKeyLabels::DirectoryLabel(std::string_view dns_name) {
  return Shared::Configuration::AgentIdentityLayout::SanitizeLabel(TpmSafeLabel(dns_name));
}

// Blank labels and labels the reserved list claims both count as not deployable.
bool CertificateKeyLabels::IsNonDeployableTpmObjectLabel(std::string_view label) noexcept {
  return Shared::Base::IsBlank(label) || Shared::Keys::ReservedKeyLabels::IsReservedLabel(label);
}

// No rule, no entry for this type, or a blank entry all give nullopt, so callers can chain
// fallbacks with a simple check.
std::optional<std::string> CertificateKeyLabels::RuleFileName(const ClientCertificateRule* rule, std::string_view type) {
  if (rule == nullptr) return std::nullopt;
  auto it = rule->FileNames.find(std::string(type));
  if (it == rule->FileNames.end() || Shared::Base::IsBlank(it->second)) return std::nullopt;
  return it->second;
}

// "privkey" is tried before "key"; with neither set, the custody picks the default file name, and
// custodies other than the two TPM ones get the sealed-reference name. A configured name under Tpm
// custody is normalized as a key reference path and only its final component is returned, so any
// directory part is dropped; other custodies return it unchanged.
std::string CertificateKeyLabels::DeployKeyFileName(const ClientCertificateRule* rule, AgentKeyCustodyKind custody) {
  std::optional<std::string> entry = RuleFileName(rule, "privkey");
  if (!entry) entry = RuleFileName(rule, "key");
  if (!entry) {
    switch (custody) {
      case AgentKeyCustodyKind::TpmWrappedDisk:
        return std::string(kTpmWrapSidecarFileName);
      case AgentKeyCustodyKind::Tpm:
        return std::string(kKeyReferenceFileName);
      default:
        return std::string(kSealedReferenceFileName);
    }
  }
  if (custody == AgentKeyCustodyKind::Tpm) {
    return std::filesystem::path(Shared::Keys::AgentPrivateKeyReferencePath::Normalize(*entry)).filename().string();
  }
  return *entry;
}

}  // namespace Varnel::Agent::Sync
