// Loads agent.conf with its Include files into a ClientConfig.
//
// ClientConfigLoader reads the main file, splices the files named by each
// Include line in place of that line (sorted, at most 200 files and 100000
// lines per load, each file once per load), hands the collected lines to
// ClientConfigParser and applies the environment's mesh switch. Stateless;
// every call reads the files anew. Any thread may call it.
#ifndef VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_LOADER_H_
#define VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_LOADER_H_

#include <cstddef>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/configuration/client_config.h"
#include "shared/configuration/client_config_parser.h"

namespace Varnel::Shared::Configuration {

// What a load reads besides the files; the defaults are the process's own.
struct ClientConfigLoadOptions {
  // Environment for the mesh switch; null means the process environment.
  EnvironmentLookup environment;
  // Where deprecation lines go; null means std::cerr.
  std::ostream* standard_error = nullptr;
};

class ClientConfigLoader {
 public:
  static constexpr std::size_t kMaxFiles = 200;
  static constexpr std::size_t kMaxLines = 100000;

  // Throws InvalidStateError for a blank path or a missing main file,
  // FormatError for syntax, values, includes and limits; I/O failures
  // propagate as IoError.
  static ClientConfig Load(std::string_view config_path);
  static ClientConfig Load(std::string_view config_path, const ClientConfigLoadOptions& options);

  // Appends the lines of `file_path` (and of the files it includes) to
  // `output`; `visited` holds the full paths loaded so far in this load.
  static void LoadFileRecursive(const std::string& file_path, std::set<std::string>& visited,
                                std::vector<ClientConfigParser::ConfigLine>& output);

  // The regular files matched by an Include pattern, sorted by full path.
  static std::vector<std::string> ExpandIncludeGlob(const std::string& base_dir, std::string_view pattern);

  // Same line syntax as ClientConfigParser.
  static std::string_view StripComment(std::string_view line) { return ClientConfigParser::StripComment(line); }
  static std::pair<std::string_view, std::string_view> ParseDirective(std::string_view line) {
    return ClientConfigParser::ParseDirective(line);
  }
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_LOADER_H_
