// Small text helpers for the agent's configuration and enrollment code:
// ASCII white-space trimming and case-insensitive comparison, as the
// configuration files and command options need them. Pure functions.
#ifndef VARNEL_AGENT_CONFIGURATION_TEXT_UTIL_H_
#define VARNEL_AGENT_CONFIGURATION_TEXT_UTIL_H_

#include <string>
#include <string_view>

namespace Varnel::Agent::Configuration {

bool IsBlank(std::string_view text);
std::string_view Trim(std::string_view text);
std::string_view TrimEnd(std::string_view text, std::string_view characters);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool ContainsIgnoreCase(std::string_view text, std::string_view fragment);
std::string ToLowerAscii(std::string_view text);

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_TEXT_UTIL_H_
