// Limits on what a terminal session may be asked to run.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_API_TERMINAL_TERMINAL_LIMITS_H_
#define VARNEL_SHARED_API_TERMINAL_TERMINAL_LIMITS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Shared::Api::Terminal {

class TerminalLimits {
 public:
  // Longest command, in UTF-16 code units (a character outside the Basic
  // Multilingual Plane counts twice).
  static constexpr std::size_t kMaxCommandLength = 8192;

  // The error text for a command that may not run, or nullopt: "Command is
  // required." for an absent, empty or blank command; "Command must be at
  // most 8192 characters." for a longer one.
  static std::optional<std::string> ValidateCommand(std::optional<std::string_view> command);

  // The command's length in UTF-16 code units; a byte that is not part of
  // valid UTF-8 counts as one.
  static std::size_t Utf16Length(std::string_view text);
};

}  // namespace Varnel::Shared::Api::Terminal

#endif  // VARNEL_SHARED_API_TERMINAL_TERMINAL_LIMITS_H_
