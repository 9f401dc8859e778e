// Turns the collected lines of agent.conf into a ClientConfig.
//
// ClientConfigParser applies global directives and <Certificate> blocks line
// by line; every syntax or value error is a FormatError whose message begins
// with "path:line". It never touches a file. Stateless; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_PARSER_H_
#define VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_PARSER_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/configuration/client_config.h"

namespace Varnel::Shared::Configuration {

class ClientConfigParser {
 public:
  // One physical line with its origin. `Text` is the line without its line
  // feed; a carriage return stays in it.
  struct ConfigLine {
    std::string FilePath;
    std::int32_t LineNumber = 0;
    std::string Text;
    bool operator==(const ConfigLine&) const = default;
  };

  // Builds the model from `lines`; deprecation lines go to `standard_error`
  // (std::cerr by default).
  static ClientConfig ParseLines(const std::vector<ConfigLine>& lines);
  static ClientConfig ParseLines(const std::vector<ConfigLine>& lines, std::ostream& standard_error);

  // Drops the first "#" outside double quotes and everything after it.
  static std::string_view StripComment(std::string_view line);
  // Key up to the first blank, value the trimmed rest with one pair of
  // enclosing double quotes removed. `line` must already be trimmed.
  static std::pair<std::string_view, std::string_view> ParseDirective(std::string_view line);

  // "1", "true", "yes", "on" / "0", "false", "no", "off" in any case.
  static bool ParseBool(std::string_view value, std::string_view location);
  // Comma-separated tokens, trimmed, blank ones dropped.
  static std::vector<std::string> SplitCsv(std::string_view value);
  // "either", "client_supplied" or "server_generated".
  static std::string NormalizeKeySource(std::string_view value, std::string_view location);
  static std::string FormatLoc(const ConfigLine& line);
  static void LogDeprecatedDirective(std::string_view location, std::string_view legacy_key,
                                     std::string_view replacement_key, std::ostream& standard_error);

  // The canonical custody word of a KeyCustody value ("tpm",
  // "tpm_wrapped_disk", "software_sealed"); empty for a blank value. Throws
  // FormatError for any other word.
  static std::string CanonicalKeyCustody(std::string_view value);
  // The canonical algorithm word of a KeyAlgorithm value; unknown gives
  // "either".
  static std::string CanonicalKeyAlgorithm(std::string_view value);

 private:
  static void ApplyGlobalDirective(ClientConfig& config, std::string_view key, std::string_view value,
                                   const ConfigLine& line, std::ostream& standard_error);
  static void ApplyCertificateDirective(ClientCertificateRule& rule, std::string_view key, std::string_view value,
                                        const ConfigLine& line);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_PARSER_H_
