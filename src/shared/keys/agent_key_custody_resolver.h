// The effective key custody, PKCS#11 token label and object label for the
// agent and for each certificate, read from agent.conf.
//
// Header-only on purpose: the keys library itself never links the
// configuration library (whose parser uses the plain kinds), only callers
// that already hold a ClientConfig include this. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_AGENT_KEY_CUSTODY_RESOLVER_H_
#define VARNEL_SHARED_KEYS_AGENT_KEY_CUSTODY_RESOLVER_H_

#include <optional>
#include <string>
#include <string_view>

#include "shared/configuration/client_config.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/base/ascii_text.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Shared::Keys {

class AgentKeyCustodyResolver {
 public:
  static constexpr std::string_view kDefaultTokenLabel = "varnel-agent";

  // See ParseAgentKeyCustody: nullopt for blank text, FormatError for a word
  // outside the set.
  static std::optional<AgentKeyCustodyKind> ParseKeyCustody(std::string_view text) {
    return ParseAgentKeyCustody(text);
  }

  // The global KeyCustody, or Tpm when it is blank.
  static AgentKeyCustodyKind ResolveGlobal(const Configuration::ClientConfig& config) {
    return ParseKeyCustody(config.KeyCustody).value_or(AgentKeyCustodyKind::Tpm);
  }

  // The rule's own KeyCustody when a rule is given and it is not blank (an
  // invalid word throws, it does not fall back); otherwise ResolveGlobal.
  static AgentKeyCustodyKind ResolveForCertificate(const Configuration::ClientConfig& config,
                                                   const Configuration::ClientCertificateRule* rule) {
    if (rule != nullptr && !Base::IsBlank(rule->KeyCustody)) return *ParseKeyCustody(rule->KeyCustody);
    return ResolveGlobal(config);
  }

  // The global TpmTokenLabel trimmed, or "varnel-agent" when blank.
  static std::string ResolveTpmTokenLabel(const Configuration::ClientConfig& config) {
    if (Base::IsBlank(config.TpmTokenLabel)) return std::string(kDefaultTokenLabel);
    return std::string(Base::Trim(config.TpmTokenLabel));
  }

  // The rule's TpmObjectLabel trimmed when a rule is given and the label is
  // not blank, otherwise `fallback_label` unchanged. A label reserved for the
  // agent's own keys (ReservedKeyLabels) is refused with ArgumentError, since
  // the result always names a certificate's key.
  // The configuration is part of the signature for the global label rules
  // and not read today.
  static std::string ResolveTpmObjectLabel(const Configuration::ClientConfig& /*config*/,
                                           const Configuration::ClientCertificateRule* rule,
                                           std::string_view fallback_label) {
    std::string label = (rule != nullptr && !Base::IsBlank(rule->TpmObjectLabel))
                            ? std::string(Base::Trim(rule->TpmObjectLabel))
                            : std::string(fallback_label);
    ReservedKeyLabels::EnsureCertificateLabel(label);
    return label;
  }

  // TpmWrappedDisk -> "tpm_wrapped_disk", Tpm -> "tpm", else "software_sealed".
  static std::string ToConfigValue(AgentKeyCustodyKind kind) { return std::string(AgentKeyCustodyToConfigValue(kind)); }
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_KEY_CUSTODY_RESOLVER_H_
