// Reads the small text files of this area whole (agent.conf and its
// includes, identity.meta.json), bounded so a wrong path cannot fill memory.
// Stateless; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_FILE_BYTES_H_
#define VARNEL_SHARED_CONFIGURATION_FILE_BYTES_H_

#include <cstddef>
#include <string>

namespace Varnel::Shared::Configuration {

// The largest configuration file the agent reads.
inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024 * 1024;

// The file's bytes. Throws IoError ("Could not read <path>: <reason>.").
std::string ReadFileBytes(const std::string& path);

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_FILE_BYTES_H_
