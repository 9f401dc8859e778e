// How the identity key is described to the server (enrollment, rotation and
// identity.meta.json). Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_AGENT_IDENTITY_CUSTODY_PROFILE_KIND_H_
#define VARNEL_SHARED_KEYS_AGENT_IDENTITY_CUSTODY_PROFILE_KIND_H_

#include <cstdint>

namespace Varnel::Shared::Keys {

enum class AgentIdentityCustodyProfileKind : std::int32_t {
  TpmBacked = 0,       // "tpm_backed"
  SoftwareSealed = 1,  // "software_sealed"
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_IDENTITY_CUSTODY_PROFILE_KIND_H_
