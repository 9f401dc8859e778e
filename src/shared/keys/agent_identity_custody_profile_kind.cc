/*
 * Maps each identity custody profile kind to its fixed word and back, both directions using the
 * same two constants, so a word written by one parses in the other.
 */
#include "shared/keys/agent_identity_custody_profile_kind.h"

namespace Varnel::Shared::Keys {
namespace {

constexpr std::string_view kTpmBacked = "tpm_backed";
constexpr std::string_view kSoftwareSealed = "software_sealed";

}  // namespace

std::optional<std::string_view> AgentIdentityCustodyProfileToWord(AgentIdentityCustodyProfileKind kind) noexcept {
  switch (kind) {
    case AgentIdentityCustodyProfileKind::TpmBacked:
      return kTpmBacked;
    case AgentIdentityCustodyProfileKind::SoftwareSealed:
      return kSoftwareSealed;
  }
  // Reached only for an integer cast into the enum outside its two values, such as 7.
  return std::nullopt;
}

std::optional<AgentIdentityCustodyProfileKind> TryParseAgentIdentityCustodyProfile(std::string_view word) noexcept {
  if (word == kTpmBacked) return AgentIdentityCustodyProfileKind::TpmBacked;
  // The comparison is exact: "TPM_BACKED" or " tpm_backed" gives nullopt.
  if (word == kSoftwareSealed) return AgentIdentityCustodyProfileKind::SoftwareSealed;
  return std::nullopt;
}

}  // namespace Varnel::Shared::Keys
