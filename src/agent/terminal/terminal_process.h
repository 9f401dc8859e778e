// The command of a terminal session: a child process that leads its own
// session (Linux).
//
// Owns the pid and a pidfd (readable once the child has exited). KillTree
// ends the whole tree the command started: every process of its session
// (process groups of a job-control shell included) and every descendant,
// also one that left the session. The destructor kills a child still
// running and reaps it, so no zombie is left behind.
//
// Move-only; used from one thread at a time.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_PROCESS_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <vector>

namespace Varnel::Agent::Terminal {

class TerminalProcess {
 public:
  TerminalProcess() = default;
  // Takes a started child; opens its pidfd.
  explicit TerminalProcess(pid_t pid);
  TerminalProcess(TerminalProcess&& other) noexcept;
  TerminalProcess& operator=(TerminalProcess&& other) noexcept;
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;
  ~TerminalProcess();

  pid_t Pid() const { return pid_; }
  // Readable once the child has exited; -1 where the kernel has none.
  int PidFd() const { return pid_fd_; }

  // The exit code once the child has exited (it is then reaped): its exit
  // status, or 128 plus the signal that killed it.
  std::optional<int> TryReap();
  int Wait();
  bool HasExited() const { return exit_code_.has_value(); }

  // SIGKILL to the child's session and all its descendants; nothing when it
  // has been reaped already.
  void KillTree();

  // True while `pid` names a process that has not ended (a zombie has).
  static bool IsLive(pid_t pid);
  // The live processes of the tree rooted at `pid`: its session and every
  // descendant (zombies left out).
  static std::vector<pid_t> ListTree(pid_t pid);
  // SIGKILL to the process group `root` leads, to every process of its
  // session and to every descendant, repeated until none is left (a process
  // forked meanwhile shows up in the next round). `root` must not have been
  // reaped yet, or its id may name another process.
  static void KillProcessTree(pid_t root);

 private:
  void Release();

  pid_t pid_ = -1;
  int pid_fd_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_PROCESS_H_
