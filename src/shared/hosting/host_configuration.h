// The service's host configuration: key/value layers from the command line
// and the environment, with case-insensitive keys and the later layer
// winning. The service host builds it as command line, environment, command
// line again, so the command line wins over the environment. The only key the
// agent reads is "ConfigPath".
//
// Command-line forms: "--Key value", "--Key=value", "/Key value",
// "/Key=value" and "Key=value"; words without a leading "-" or "/" and
// without "=" are ignored, and so are words with a single leading "-".
// A switch at the end of the line without a value is ignored.
//
// An immutable value once built; safe to read from any thread.
#ifndef VARNEL_SHARED_HOSTING_HOST_CONFIGURATION_H_
#define VARNEL_SHARED_HOSTING_HOST_CONFIGURATION_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Hosting {

class HostConfiguration {
 public:
  static constexpr std::string_view kConfigPathKey = "ConfigPath";

  HostConfiguration() = default;

  // The service host's layers: command line, environment, command line.
  // `environment` holds "NAME=value" entries; absent means the process's own.
  static HostConfiguration ForServiceHost(std::span<const std::string> args,
                                          std::optional<std::vector<std::string>> environment = std::nullopt);

  // Layer builders; each later call wins for the keys it sets. A command
  // line with a single-dash word joined to a value ("-Name=value") is a
  // FormatError: it is no switch form, and ignoring it would run the service
  // with a setting the operator believes given.
  HostConfiguration& AddCommandLine(std::span<const std::string> args);
  HostConfiguration& AddEnvironment(std::span<const std::string> environment);
  HostConfiguration& Set(std::string_view key, std::string value);

  // The value of `key` (any case), absent when no layer set it.
  std::optional<std::string> Get(std::string_view key) const;

  // The "ConfigPath" value, or "" when absent.
  std::string ConfigPath() const { return Get(kConfigPathKey).value_or(std::string()); }

  // The process's environment as "NAME=value" entries.
  static std::vector<std::string> ProcessEnvironment();

 private:
  std::map<std::string, std::string, Base::CaseInsensitiveLess> values_;
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_HOST_CONFIGURATION_H_
