// Where an agent-held private key lives, with its agent.conf words.
//
// AgentKeyCustodyKind is stored as a 32-bit integer (the key-reference file
// writes the number); its configuration words are "software_sealed",
// "tpm_wrapped_disk" and "tpm". The agent-wide default is kTpm.
//
// These functions know nothing of ClientConfig, so the agent.conf parser may
// call them; AgentKeyCustodyResolver (agent_key_custody_resolver.h) adds the
// configuration-aware resolution. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_AGENT_KEY_CUSTODY_KIND_H_
#define VARNEL_SHARED_KEYS_AGENT_KEY_CUSTODY_KIND_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel::Shared::Keys {

enum class AgentKeyCustodyKind : std::int32_t {
  SoftwareSealed = 0,
  TpmWrappedDisk = 1,
  Tpm = 2,
};

// Blank text gives nullopt. Otherwise the text is trimmed, lower-cased (ASCII)
// and must be "software_sealed", "tpm_wrapped_disk" or "tpm"; anything else
// throws FormatError "Invalid KeyCustody '<text as given>'. Use tpm,
// tpm_wrapped_disk, or software_sealed.".
std::optional<AgentKeyCustodyKind> ParseAgentKeyCustody(std::string_view text);

// kTpmWrappedDisk -> "tpm_wrapped_disk", kTpm -> "tpm", every other value
// "software_sealed".
std::string_view AgentKeyCustodyToConfigValue(AgentKeyCustodyKind kind) noexcept;

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_KEY_CUSTODY_KIND_H_
