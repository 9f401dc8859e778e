/*
 * Loads a client configuration. Load checks that the path is a regular file, and LoadFileRecursive
 * reads it and splices in every file named by an Include directive. Each non-Include line is
 * collected with its file path and line number, and the parser turns the collected lines into a
 * ClientConfig before environment overrides are applied. ExpandIncludeGlob turns one Include value
 * into a sorted list of matching regular files. The visited set and the output vector are shared
 * across the recursion and carry the cycle and size limits.
 */
#include "shared/configuration/client_config_loader.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "shared/base/ascii_text.h"
#include "shared/configuration/file_bytes.h"
#include "shared/configuration/include_pattern.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

namespace fs = std::filesystem;
using Diagnostics::FormatError;
using Diagnostics::InvalidStateError;
using Diagnostics::IoError;

// Absolute and lexically normalised, so the same file reached by different relative spellings gets
// one entry in `visited`.
std::string FullPath(const fs::path& path) { return fs::absolute(path).lexically_normal().string(); }

// Reads the whole file; a leading UTF-8 byte-order mark is dropped.
std::string ReadConfigFile(const std::string& path) {
  std::string content = ReadFileBytes(path);
  // Dropped so the first line's key matches; the patcher writes this mark on every non-empty save.
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  return content;
}

}  // namespace

ClientConfig ClientConfigLoader::Load(std::string_view config_path) { return Load(config_path, {}); }

ClientConfig ClientConfigLoader::Load(std::string_view config_path, const ClientConfigLoadOptions& options) {
  // A blank path is an InvalidStateError here, and a path that is not a regular file is reported
  // in its full form.
  if (Base::IsBlank(config_path)) throw InvalidStateError("Config path is required.");
  const std::string full_path = FullPath(fs::path(std::string(config_path)));
  std::error_code error;
  if (!fs::is_regular_file(full_path, error)) throw InvalidStateError("Config file not found: " + full_path);

  std::set<std::string> visited;
  std::vector<ClientConfigParser::ConfigLine> lines;
  LoadFileRecursive(full_path, visited, lines);

  // Warnings from parsing and overrides go to the caller's stream when one is given, otherwise to
  // standard error.
  std::ostream& standard_error = options.standard_error != nullptr ? *options.standard_error : std::cerr;
  ClientConfig config = ClientConfigParser::ParseLines(lines, standard_error);
  // A caller-supplied environment lookup replaces the process environment; tests use one returning
  // nothing.
  if (options.environment) {
    ClientConfig::ApplyEnvironmentOverrides(config, options.environment, standard_error);
  } else {
    ClientConfig::ApplyEnvironmentOverrides(config, ProcessEnvironment(), standard_error);
  }
  return config;
}

void ClientConfigLoader::LoadFileRecursive(const std::string& file_path, std::set<std::string>& visited,
                                           std::vector<ClientConfigParser::ConfigLine>& output) {
  // The limit is checked on entering each file, against the lines gathered so far.
  if (output.size() > kMaxLines) {
    throw FormatError("Too many configuration lines were loaded (limit: " + std::to_string(kMaxLines) + " lines).");
  }
  const std::string full_path = FullPath(fs::path(file_path));
  // Any file reached a second time throws, whether through a real cycle or through two Include
  // lines naming the same file.
  if (!visited.insert(full_path).second) throw FormatError("Include cycle detected: " + full_path);
  if (visited.size() > kMaxFiles) {
    throw FormatError("Too many included config files (limit: " + std::to_string(kMaxFiles) + " files).");
  }
  fs::path base_dir = fs::path(full_path).parent_path();
  // The file's directory anchors relative Include patterns.
  if (base_dir.empty()) base_dir = fs::current_path();

  const std::string content = ReadConfigFile(full_path);
  const std::string_view text(content);
  std::int32_t line_number = 0;
  size_t start = 0;
  for (;;) {
    // Splitting is on LF only, so a CR stays in the raw line. Text after the last LF still counts
    // as a line, so a file ending in LF adds a final empty line and an empty file yields one empty
    // line.
    const size_t feed = text.find('\n', start);
    const std::string_view raw = text.substr(start, feed == std::string_view::npos ? std::string_view::npos
                                                                                   : feed - start);
    ++line_number;
    const std::string_view logical = Base::Trim(StripComment(raw));
    bool included = false;
    if (!logical.empty()) {
      const auto [key, value] = ParseDirective(logical);
      // The Include line is replaced in place by the included files' lines and is not itself kept;
      // the key matches without case.
      if (Base::EqualsIgnoreCase(key, "include")) {
        for (const std::string& file : ExpandIncludeGlob(base_dir.string(), value)) {
          LoadFileRecursive(file, visited, output);
        }
        included = true;
      }
    }
    // The raw text is kept, comment and all, for the parser.
    if (!included) output.push_back({full_path, line_number, std::string(raw)});
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
}

std::vector<std::string> ClientConfigLoader::ExpandIncludeGlob(const std::string& base_dir, std::string_view pattern) {
  const std::string_view trimmed = Base::Trim(pattern);
  // An empty pattern is an error rather than a match of nothing.
  if (trimmed.empty()) throw FormatError("Include directive requires a glob pattern.");
  const size_t slash = trimmed.rfind('/');
  const std::string_view name_part = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // The part after the last slash is the file pattern and must not be blank, so "conf.d/" is
  // refused.
  if (Base::IsBlank(name_part)) throw FormatError("Include directive glob is invalid: '" + std::string(trimmed) + "'.");

  fs::path directory(base_dir);
  if (slash != std::string_view::npos) {
    const std::string_view dir_part = slash == 0 ? std::string_view("/") : trimmed.substr(0, slash);
    directory = directory / fs::path(std::string(dir_part));  // an absolute part stands alone
  }
  directory = fs::absolute(directory).lexically_normal();

  std::vector<std::string> files;
  std::error_code error;
  // A missing include directory yields no files and no error.
  if (!fs::is_directory(directory, error)) return files;
  const IncludePattern matcher(name_part);
  fs::directory_iterator it(directory, error);
  if (error) {
    throw IoError("Could not list include directory " + directory.string() + ": " + error.message() + ".");
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // An increment error ends the loop and is reported below.
    if (error) break;
    std::error_code type_error;
    // Only regular files can match; an entry whose type cannot be read is skipped.
    if (!it->is_regular_file(type_error)) continue;
    const std::string name = it->path().filename().string();
    if (matcher.Matches(name)) files.push_back(it->path().string());
  }
  if (error) {
    throw IoError("Could not list include directory " + directory.string() + ": " + error.message() + ".");
  }
  // Sorted so included files load in a stable name order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace Varnel::Shared::Configuration
