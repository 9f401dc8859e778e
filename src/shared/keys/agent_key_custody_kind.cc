/*
 * Parses an agent.conf KeyCustody word into its kind and renders a kind back as its configuration
 * word.
 */
#include "shared/keys/agent_key_custody_kind.h"

#include <string>

#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {

std::optional<AgentKeyCustodyKind> ParseAgentKeyCustody(std::string_view text) {
  // Blank means unset rather than invalid, leaving the default to the caller.
  if (Base::IsBlank(text)) return std::nullopt;
  const std::string word = Base::ToLowerAscii(Base::Trim(text));
  if (word == "software_sealed") return AgentKeyCustodyKind::SoftwareSealed;
  if (word == "tpm_wrapped_disk") return AgentKeyCustodyKind::TpmWrappedDisk;
  if (word == "tpm") return AgentKeyCustodyKind::Tpm;
  // The message quotes the text as given, untrimmed and not lower-cased, so " TPMX " appears with
  // its spaces.
  throw Diagnostics::FormatError("Invalid KeyCustody '" + std::string(text) +
                                 "'. Use tpm, tpm_wrapped_disk, or software_sealed.");
}

std::string_view AgentKeyCustodyToConfigValue(AgentKeyCustodyKind kind) noexcept {
  switch (kind) {
    case AgentKeyCustodyKind::TpmWrappedDisk:
      return "tpm_wrapped_disk";
    case AgentKeyCustodyKind::Tpm:
      return "tpm";
    // Any value outside the enum, such as a 5 read from a key-reference file, renders as
    // software_sealed.
    default:
      return "software_sealed";
  }
}

}  // namespace Varnel::Shared::Keys
