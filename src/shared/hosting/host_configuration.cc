/*
 * Builds a case-insensitive key/value map from command-line words and "NAME=value" environment
 * entries, where each Set overwrites any earlier value for the same key. AddCommandLine and
 * AddEnvironment parse their input and pass every pair through Set, so the order of calls decides
 * which layer wins. ForServiceHost fixes that order as command line, environment, command line,
 * and Get and ConfigPath read the finished map.
 */
#include "shared/hosting/host_configuration.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "shared/diagnostics/errors.h"

extern char** environ;

namespace Varnel::Shared::Hosting {
HostConfiguration HostConfiguration::ForServiceHost(std::span<const std::string> args,
                                                    std::optional<std::vector<std::string>> environment) {
  // An explicit environment, even an empty one, replaces the process's own; only an absent
  // optional reads environ.
  std::vector<std::string> env = environment ? std::move(*environment) : ProcessEnvironment();
  HostConfiguration configuration;
  // The environment overwrites the first command-line pass and the second pass restores it, so for
  // any key the command line sets, the command-line value wins.
  configuration.AddCommandLine(args).AddEnvironment(env).AddCommandLine(args);
  return configuration;
}

HostConfiguration& HostConfiguration::AddCommandLine(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::size_t key_start;
    if (arg.starts_with("--")) {
      key_start = 2;
    } else if (arg.starts_with("/")) {
      key_start = 1;
    } else if (arg.starts_with("-")) {
      // A single-dash word names no setting and is ignored; joined to a value
      // it is a mistyped switch, refused rather than silently dropped.
      if (arg.find('=') != std::string_view::npos) {
        throw Diagnostics::FormatError("The command-line switch '" + std::string(arg) +
                                       "' is not supported; write settings as --Name=value or /Name=value.");
      }
      continue;
    } else {
      key_start = 0;
    }
    std::size_t equals = arg.find('=');
    std::string key;
    std::string value;
    if (equals == std::string_view::npos) {
      if (key_start == 0) continue;  // a plain word
      key = std::string(arg.substr(key_start));
      if (i + 1 >= args.size()) continue;  // a switch without a value
      // The next word is taken as the value whatever it looks like: "--Other --ConfigPath x" sets
      // Other to "--ConfigPath" and leaves x a plain word.
      value = args[++i];
    } else {
      // Splits at the first "=", so "--ConfigPath=a=b" gives the key ConfigPath and the value
      // "a=b".
      key = std::string(arg.substr(key_start, equals - key_start));
      value = std::string(arg.substr(equals + 1));
    }
    if (key.empty()) continue;
    Set(key, std::move(value));
  }
  return *this;
}

HostConfiguration& HostConfiguration::AddEnvironment(std::span<const std::string> environment) {
  for (const auto& entry : environment) {
    std::size_t equals = entry.find('=');
    // Skips entries with no "=" and entries with an empty name such as "=x"; a value may itself
    // contain "=".
    if (equals == std::string::npos || equals == 0) continue;
    Set(std::string_view(entry).substr(0, equals), entry.substr(equals + 1));
  }
  return *this;
}

HostConfiguration& HostConfiguration::Set(std::string_view key, std::string value) {
  std::string stored_key(key);
  auto it = values_.find(stored_key);
  if (it != values_.end()) {
    // Replacing only the value keeps the key spelling stored first: "configpath" then "CONFIGPATH"
    // leaves the key "configpath".
    it->second = std::move(value);
  } else {
    values_.emplace(std::move(stored_key), std::move(value));
  }
  return *this;
}

std::optional<std::string> HostConfiguration::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HostConfiguration::ProcessEnvironment() {
  std::vector<std::string> entries;
  // Copies each entry up to the terminating null pointer; a null environ yields an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace Varnel::Shared::Hosting
