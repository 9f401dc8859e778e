// How the identity key is described to the server (enrollment, rotation and
// identity.meta.json). Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_AGENT_IDENTITY_CUSTODY_PROFILE_KIND_H_
#define VARNEL_SHARED_KEYS_AGENT_IDENTITY_CUSTODY_PROFILE_KIND_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace Varnel::Shared::Keys {

enum class AgentIdentityCustodyProfileKind : std::int32_t {
  TpmBacked = 0,       // "tpm_backed"
  SoftwareSealed = 1,  // "software_sealed"
};

// The word of a kind; nullopt for a value outside the enum.
std::optional<std::string_view> AgentIdentityCustodyProfileToWord(AgentIdentityCustodyProfileKind kind) noexcept;

// The kind whose word equals `word` exactly (case-sensitive, untrimmed);
// nullopt for any other text.
std::optional<AgentIdentityCustodyProfileKind> TryParseAgentIdentityCustodyProfile(std::string_view word) noexcept;

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_IDENTITY_CUSTODY_PROFILE_KIND_H_
