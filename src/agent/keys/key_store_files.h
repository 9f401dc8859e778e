// Helpers of the stores that keep keys in files (software-sealed and
// TPM-wrapped disk): which label is the identity key, file presence and
// removal, and the references they hand out. Stateless; any thread.
#ifndef VARNEL_AGENT_KEYS_KEY_STORE_FILES_H_
#define VARNEL_AGENT_KEYS_KEY_STORE_FILES_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Keys::KeyStoreFiles {

// The identity flag, or the exact label "agent-identity".
bool IsIdentityKey(std::string_view label, bool is_identity_key);

bool RegularFileExists(const std::filesystem::path& path);

// A missing file is no error; any other failure throws IoError.
void RemoveIfPresent(const std::filesystem::path& path);

// Version 1, `storage`, the label as given; token fields empty.
std::shared_ptr<const Shared::Keys::AgentPrivateKeyReference> MakeReference(Shared::Keys::AgentKeyCustodyKind storage,
                                                                           std::string_view label,
                                                                           std::string algorithm,
                                                                           bool is_identity_key);

}  // namespace Varnel::Agent::Keys::KeyStoreFiles

#endif  // VARNEL_AGENT_KEYS_KEY_STORE_FILES_H_
