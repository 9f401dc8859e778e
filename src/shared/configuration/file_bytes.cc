/*
 * Reads a whole configuration file, capped at kMaxConfigFileBytes.
 */
#include "shared/configuration/file_bytes.h"

#include "shared/base/bounded_file_reader.h"

namespace Varnel::Shared::Configuration {

std::string ReadFileBytes(const std::string& path) { return Base::ReadFileBounded(path, kMaxConfigFileBytes); }

}  // namespace Varnel::Shared::Configuration
