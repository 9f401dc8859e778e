// The `terminal-session` command: hosts one interactive command in a
// pseudo-terminal outside the agent's process, so the command outlives the
// agent's connection (and the agent).
//
//   varnel-agent terminal-session --socket PATH --command CMD [--cols N] [--rows N]
//
// The host listens on the Unix-domain socket PATH (its directory 0700, the
// socket 0600) and accepts exactly one client of its own user (peer
// credentials), runs CMD through `/bin/sh -c` on a new pseudo-terminal, and
// relays bytes between the two with the local terminal socket protocol. It
// ends when the command has exited and its output has been read to the end;
// a connected client then gets the exited frame as the last frame. A client
// that goes away (or misbehaves) is dropped and the command keeps running
// with its output discarded.
//
// Exit codes: 0 when the session ran to its end (whatever the command's own
// code) or help was asked; 1 when the session failed ("Terminal session host
// failed: " and the message on standard error); 2 for bad arguments (the
// error on standard error, the usage text on standard output).
//
// Static; Run is called once on the process's entry thread, which also runs
// the whole session (one thread, non-blocking descriptors).
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_HOST_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_HOST_H_

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/terminal/unique_fd.h"

namespace Varnel::Agent::Terminal {

// A parsed command line.
struct TerminalSessionArgs {
  std::string socket_path;
  std::string command;
  int cols = 80;
  int rows = 24;
};

// Where the host writes and what it waits for; tests shorten the windows.
struct TerminalSessionHostOptions {
  // The command's usage text, printed with a line break for help and bad
  // arguments.
  std::string_view usage_text;
  std::function<void(std::string_view text)> out;  // standard output when empty
  std::function<void(std::string_view text)> err;  // standard error when empty
  std::chrono::milliseconds accept_window{30000};
  // How long to keep reading the terminal after the command has exited
  // (a detached process may keep it open) and to flush the last frames.
  std::chrono::milliseconds finish_window{2000};
};

class TerminalSessionHost {
 public:
  static constexpr int kDefaultCols = 80;
  static constexpr int kDefaultRows = 24;
  static constexpr std::chrono::milliseconds kAcceptPollInterval{100};

  // The whole command: parse, run the session, print. Returns the exit code.
  static int Run(std::span<const std::string> arguments, const TerminalSessionHostOptions& options = {});

  // The parsed arguments, or the error text (empty for a help request).
  static std::variant<TerminalSessionArgs, std::string> TryParseArgs(std::span<const std::string> arguments);

  // Runs one session to its end. Throws on failure (no client within the
  // accept window, bind or pseudo-terminal failure).
  static void RunSession(const TerminalSessionArgs& args, const TerminalSessionHostOptions& options = {});

  // Waits up to `window` for a client of this process's user on `listener`
  // and returns it (close-on-exec, non-blocking). Clients of other users are
  // refused (closed, one line to `err`) and the wait goes on. After the
  // window: CanceledError.
  static UniqueFd AcceptOne(int listener, std::chrono::milliseconds window,
                            const std::function<void(std::string_view text)>& err);
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_HOST_H_
