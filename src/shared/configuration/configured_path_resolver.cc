/*
 * Turns a path from agent.conf into a normalised absolute path. It expands '~' from the home
 * directory and anchors relative paths at the config file's directory.
 */
#include "shared/configuration/configured_path_resolver.h"

#include <filesystem>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {

// Uses the real process directories.
std::string ConfiguredPathResolver::Resolve(std::string_view configured_path, std::string_view config_file_path) {
  return Resolve(configured_path, config_file_path, ProcessHostDirectories());
}

std::string ConfiguredPathResolver::Resolve(std::string_view configured_path, std::string_view config_file_path,
                                            const IHostDirectories& directories) {
  namespace fs = std::filesystem;
  if (Base::IsBlank(configured_path)) throw Diagnostics::ArgumentError("configuredPath is required.");
  if (Base::IsBlank(config_file_path)) throw Diagnostics::ArgumentError("configFilePath is required.");

  std::string path(Base::Trim(configured_path));
  // Every '~' is replaced, not only a leading one: "a~b" with home /home/op becomes "a/home/opb".
  if (path.find('~') != std::string::npos) {
    const std::string home = directories.HomeDirectory();
    std::string expanded;
    for (char c : path) {
      if (c == '~') {
        expanded += home;
      } else {
        expanded += c;
      }
    }
    path = std::move(expanded);
  }
  // Normalisation is lexical only, so ".." is folded without consulting the file system and
  // symlinks are not followed.
  if (path.starts_with('/')) return fs::path(path).lexically_normal().string();

  // A relative config file path is first made absolute against the working directory.
  fs::path base = fs::absolute(fs::path(std::string(config_file_path))).lexically_normal().parent_path();
  if (base.empty()) base = directories.ExecutableDirectory();
  return fs::absolute(base / path).lexically_normal().string();
}

}  // namespace Varnel::Shared::Configuration
