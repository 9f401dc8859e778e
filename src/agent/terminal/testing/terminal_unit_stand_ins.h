// For tests only: stand-ins for `systemd-run` and `systemctl`, since this
// machine has no systemd as PID 1.
//
// The `systemd-run` stand-in records its arguments (one file per unit),
// expands the unit's command line as systemd does ("$$" gives "$", "$NAME"
// and "${NAME}" the variable's value) and starts that command in the
// background in a session of its own: the real `terminal-session` host, when
// the agent passes its executable. It notes the host's pid and exits 0 (or
// fails as the test asks). The `systemctl` stand-in records each call and,
// for "stop UNIT", kills the unit's process group.
//
// Owned by a test; the destructor kills every host still running. Methods
// read the record files and may be called from any thread.
#ifndef VARNEL_AGENT_TERMINAL_TESTING_TERMINAL_UNIT_STAND_INS_H_
#define VARNEL_AGENT_TERMINAL_TESTING_TERMINAL_UNIT_STAND_INS_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/terminal/terminal_interactive_session.h"

namespace Varnel::Agent::Terminal {

class TerminalUnitStandIns {
 public:
  // Writes the scripts under `dir` (created); sockets go to `dir`/"term".
  explicit TerminalUnitStandIns(std::filesystem::path dir);
  ~TerminalUnitStandIns();
  TerminalUnitStandIns(const TerminalUnitStandIns&) = delete;
  TerminalUnitStandIns& operator=(const TerminalUnitStandIns&) = delete;

  // Session options that use the stand-ins and `agent_binary`.
  TerminalInteractiveSessionOptions Options(std::string agent_binary) const;

  // From now on `systemd-run` prints `text` on standard error and exits
  // with `exit_code` without starting anything (0: back to normal).
  void FailSystemdRun(int exit_code, std::string_view text) const;
  // From now on `systemd-run` starts nothing and exits 0.
  void StartNothing() const;

  // The arguments `systemd-run` was given for `unit` (empty when never).
  std::vector<std::string> SystemdRunArguments(std::string_view unit) const;
  // Every `systemctl` call, its arguments joined by spaces.
  std::vector<std::string> SystemctlCalls() const;
  // The pid of the unit's host, once started.
  std::optional<pid_t> HostPid(std::string_view unit) const;

  const std::filesystem::path& SocketDirectory() const { return socket_dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_dir_;
};

// True while `pid` names a live process (not a zombie).
bool IsProcessAlive(pid_t pid);

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TESTING_TERMINAL_UNIT_STAND_INS_H_
