/*
 * Finds agent.conf. The default path is the system file if it exists, else agent.conf beside the
 * executable if that exists, else the system path. An explicit path is trimmed, anchored at the
 * executable's directory when relative, and normalized lexically without touching the file system.
 */
#include "agent/configuration/agent_config_path_resolver.h"

#include <filesystem>
#include <system_error>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Configuration {
namespace {

namespace fs = std::filesystem;

}  // namespace

// The error_code overloads make any file-system failure read as "not a file" rather than throw.
bool AgentConfigPathResolver::IsFile(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error) && !fs::is_directory(path, error);
}

AgentConfigPathResolver::AgentConfigPathResolver()
    : AgentConfigPathResolver(Shared::Configuration::ProcessHostDirectories(), std::string(kSystemConfigPath)) {}

AgentConfigPathResolver::AgentConfigPathResolver(const Shared::Configuration::IHostDirectories& directories,
                                                 std::string system_config_path)
    : directories_(&directories), system_config_path_(std::move(system_config_path)) {}

std::string AgentConfigPathResolver::ResolveDefaultPath() const {
  if (IsFile(system_config_path_)) return system_config_path_;
  const std::string executable_directory = directories_->ExecutableDirectory();
  if (!executable_directory.empty()) {
    // Normalized so an executable directory with . or .. segments still yields a clean path.
    const fs::path beside = (fs::path(executable_directory) / kConfigFileName).lexically_normal();
    if (IsFile(beside.string())) return beside.string();
  }
  // Returned even though it is absent, so the default is always a definite path.
  return system_config_path_;
}

std::string AgentConfigPathResolver::Resolve(std::string_view raw_path) const {
  const std::string_view trimmed = Shared::Base::Trim(raw_path);
  if (trimmed.empty()) throw Shared::Diagnostics::ArgumentError("Config path is required.");
  fs::path path{std::string(trimmed)};
  if (!path.is_absolute()) path = fs::path(directories_->ExecutableDirectory()) / path;
  // A relative executable directory (never the case for /proc/self/exe) would
  // otherwise count from the working directory; anchor it at the root.
  if (!path.is_absolute()) path = fs::path("/") / path;
  // Example: executable directory /opt/bin and raw " ../etc/./agent.conf " give
  // /opt/etc/agent.conf.
  return path.lexically_normal().string();
}

}  // namespace Varnel::Agent::Configuration
