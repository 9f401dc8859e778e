// A pseudo-terminal with a command running on it, for the
// `terminal-session` host (Linux).
//
// Spawn opens a new pseudo-terminal pair, sizes it and starts `/bin/sh -c
// <command>` as the leader of a new session whose controlling terminal,
// standard input, output and error are the slave side, so any shell text
// (compound commands, pipelines, assignments, comments) runs inside the
// terminal. The child gets TERM=xterm-256color, the host's environment
// without the variables no child may see, default signal dispositions, an
// empty signal mask and no descriptor beyond the three standard ones. The
// host keeps the master (close-on-exec, non-blocking).
//
// Static functions, any thread; the handles they return have one owner.
#ifndef VARNEL_AGENT_TERMINAL_LINUX_PTY_H_
#define VARNEL_AGENT_TERMINAL_LINUX_PTY_H_

#include <string>
#include <string_view>

#include "agent/terminal/terminal_process.h"

namespace Varnel::Agent::Terminal {

// Owns the master descriptor of a pseudo-terminal; 0 and -1 count as no
// handle. Move-only.
class SafePtyHandle {
 public:
  SafePtyHandle() = default;
  explicit SafePtyHandle(int fd) : fd_(fd) {}
  SafePtyHandle(SafePtyHandle&& other) noexcept;
  SafePtyHandle& operator=(SafePtyHandle&& other) noexcept;
  SafePtyHandle(const SafePtyHandle&) = delete;
  SafePtyHandle& operator=(const SafePtyHandle&) = delete;
  ~SafePtyHandle() { Reset(); }

  bool IsInvalid() const { return fd_ == 0 || fd_ == -1; }
  int Get() const { return fd_; }
  // Closes the descriptor.
  void Reset();

 private:
  int fd_ = -1;
};

struct LinuxPtyPair {
  SafePtyHandle master;
  std::string slave_path;
};

struct LinuxPtySession {
  SafePtyHandle master;
  TerminalProcess process;
};

// Where the child comes from; tests replace the shell.
struct LinuxPtyLaunch {
  std::string shell = "/bin/sh";
};

class LinuxPty {
 public:
  static constexpr std::string_view kTerminalType = "xterm-256color";
  static constexpr int kMinSize = 1;
  static constexpr int kMaxSize = 500;

  // A new pair: the master (read-write, no controlling terminal,
  // close-on-exec) and the slave's device path. InvalidStateError
  // "posix_openpt failed.", "grantpt/unlockpt failed." or "ptsname failed.".
  static LinuxPtyPair Open();

  // Sets the window size, each value clamped to 1..500. Returns the ioctl's
  // result, which callers may ignore.
  static int SetWinsize(int master_fd, int cols, int rows);

  // Opens a pair, sizes it (1..500) and starts the command on it. A blank
  // command is an ArgumentError "command is required."; a child that cannot
  // be started the InvalidStateError "Failed to start terminal process.".
  static LinuxPtySession Spawn(const std::string& command, int cols, int rows, const LinuxPtyLaunch& launch = {});
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_LINUX_PTY_H_
