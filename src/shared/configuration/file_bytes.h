// Reads a whole file as bytes, for the small text files of this area
// (agent.conf and its includes, identity.meta.json). Stateless; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_FILE_BYTES_H_
#define VARNEL_SHARED_CONFIGURATION_FILE_BYTES_H_

#include <string>

namespace Varnel::Shared::Configuration {

// The file's bytes. Throws IoError ("Could not read <path>: <reason>.").
std::string ReadFileBytes(const std::string& path);

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_FILE_BYTES_H_
