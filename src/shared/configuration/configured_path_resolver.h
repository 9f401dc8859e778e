// Resolves a path written in agent.conf: "~" stands for the user's home
// directory, and a relative path counts from the directory of agent.conf.
// Stateless; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_CONFIGURED_PATH_RESOLVER_H_
#define VARNEL_SHARED_CONFIGURATION_CONFIGURED_PATH_RESOLVER_H_

#include <string>
#include <string_view>

#include "shared/configuration/host_directories.h"

namespace Varnel::Shared::Configuration {

class ConfiguredPathResolver {
 public:
  // The normalised absolute path. ArgumentError when either text is blank.
  static std::string Resolve(std::string_view configured_path, std::string_view config_file_path);
  static std::string Resolve(std::string_view configured_path, std::string_view config_file_path,
                             const IHostDirectories& directories);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CONFIGURED_PATH_RESOLVER_H_
