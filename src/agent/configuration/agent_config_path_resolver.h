// Where agent.conf lives.
//
// With no ConfigPath, "/etc/varnel/agent.conf" when it exists, else the
// "agent.conf" beside the executable when that exists, else
// "/etc/varnel/agent.conf". A ConfigPath that does not begin with "/" counts
// from the executable's directory, never from the working directory.
//
// The system path and the executable's directory are seams for tests. The
// resolver is an immutable value; the directories object it was given must
// outlive it. Any thread may call it.
#ifndef VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_PATH_RESOLVER_H_
#define VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_PATH_RESOLVER_H_

#include <string>
#include <string_view>

#include "shared/configuration/host_directories.h"

namespace Varnel::Agent::Configuration {

class AgentConfigPathResolver {
 public:
  static constexpr std::string_view kSystemConfigPath = "/etc/varnel/agent.conf";
  static constexpr std::string_view kConfigFileName = "agent.conf";

  // The process's executable directory and the real system path.
  AgentConfigPathResolver();
  AgentConfigPathResolver(const Shared::Configuration::IHostDirectories& directories,
                          std::string system_config_path);

  std::string ResolveDefaultPath() const;

  // `raw_path` trimmed, made absolute against the executable's directory when
  // relative, with "." and ".." removed. ArgumentError when blank.
  std::string Resolve(std::string_view raw_path) const;

  const Shared::Configuration::IHostDirectories& Directories() const { return *directories_; }

  // Whether something that is not a directory exists at `path`; false on
  // any file-system error.
  static bool IsFile(const std::string& path);
  const std::string& SystemConfigPath() const { return system_config_path_; }

 private:
  const Shared::Configuration::IHostDirectories* directories_;
  std::string system_config_path_;
};

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_PATH_RESOLVER_H_
