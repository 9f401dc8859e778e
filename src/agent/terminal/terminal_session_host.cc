/*
 * Parses the terminal-session command line and turns the outcome into output and an exit code.
 * TryParseArgs returns either the arguments or an error text, which is empty for a help request;
 * Run prints that error and the usage text, or passes the arguments to RunSession with the writers
 * already resolved. Any exception out of the session becomes one line on the error writer and exit
 * code 1. An empty writer falls back to whole writes to standard output or standard error.
 */
#include "agent/terminal/terminal_session_host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "shared/api/terminal/terminal_limits.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/console_logger.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Base::IsBlank;

// A 32-bit signed integer with white space around it and an optional sign.
std::optional<int> ParseInt32(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  text = text.substr(first, last - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The value is accumulated without its sign and stops once it exceeds INT_MAX + 1, which keeps
  // long digit strings from overflowing long long; "2147483648" passes this loop and is then
  // accepted only as a negative number by the range check below.
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Keeps a writer the caller set, and otherwise writes the whole text to fd.
std::function<void(std::string_view)> OrFd(const std::function<void(std::string_view)>& writer, int fd) {
  if (writer) return writer;
  return [fd](std::string_view text) { Shared::Diagnostics::WriteAllToFd(fd, text); };
}

}  // namespace

std::variant<TerminalSessionArgs, std::string> TerminalSessionHost::TryParseArgs(
    std::span<const std::string> arguments) {
  TerminalSessionArgs args;
  // Arguments are read as key and value pairs, and a repeated key keeps its last value. A key that
  // is missing its value, or a size that does not parse, falls through to the help check and is
  // then reported as unknown: "--cols wide" gives "Unknown argument: --cols".
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& key = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    if (has_value && key == "--socket") {
      args.socket_path = arguments[i + 1];
      continue;
    }
    if (has_value && key == "--command") {
      args.command = arguments[i + 1];
      continue;
    }
    if (has_value && (key == "--cols" || key == "--rows")) {
      if (auto number = ParseInt32(arguments[i + 1])) {
        (key == "--cols" ? args.cols : args.rows) = *number;
        continue;
      }
    }
    // Help is recognised only at a key position and stops the parse at once, so {"--socket", "s",
    // "-h"} counts as a help request even though --command is missing.
    if (key == "--help" || key == "-h") return std::string();
    return "Unknown argument: " + key;
  }
  // The required options are checked only after the loop, the socket before the command.
  if (IsBlank(args.socket_path)) return std::string("--socket is required.");
  if (IsBlank(args.command)) return std::string("--command is required.");
  if (auto error = Shared::Api::Terminal::TerminalLimits::ValidateCommand(args.command)) return *error;
  return args;
}

int TerminalSessionHost::Run(std::span<const std::string> arguments, const TerminalSessionHostOptions& options) {
  const auto out = OrFd(options.out, STDOUT_FILENO);
  const auto err = OrFd(options.err, STDERR_FILENO);
  auto parsed = TryParseArgs(arguments);
  // An empty text means help: no error line, the usage text, and exit code 0; any other text gives
  // the error, the usage text and exit code 2.
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (!error->empty()) err(*error + "\n");
    out(std::string(options.usage_text) + "\n");
    return error->empty() ? 0 : 2;
  }
  // The options are copied so that the session writes through the same resolved writers as the
  // messages here.
  TerminalSessionHostOptions session_options = options;
  session_options.out = out;
  session_options.err = err;
  try {
    RunSession(std::get<TerminalSessionArgs>(parsed), session_options);
    return 0;
  } catch (const std::exception& failure) {
    err(std::string("Terminal session host failed: ") + failure.what() + "\n");
  } catch (...) {
    err("Terminal session host failed: The session failed.\n");
  }
  return 1;
}

}  // namespace Varnel::Agent::Terminal
