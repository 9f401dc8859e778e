// The one place the agent and the mesh start child processes (Linux).
//
// A child is started with posix_spawn: argv without a shell (callers that want
// a shell pass it as the program, e.g. "/bin/bash" "-c" <script>), default
// signal dispositions and an empty signal mask (the agent ignores SIGPIPE and
// blocks its stop signals), no descriptor of the agent beyond the three
// standard ones, and the agent's environment without the variables a child
// must never see (the install secret), adjusted per run.
//
// `RunChildProcess` drives one run to its end on the caller's thread: it
// feeds standard input, drains both output pipes while it waits (what exceeds
// the capture limit is read and dropped, so a chatty child never blocks on a
// full pipe), enforces the run's time-out by killing the child (its whole
// process group when it leads one), and always reaps the child: a child left
// running because the caller stopped waiting is handed to a detached reaper
// that drains its pipes and collects its exit status.
//
// `ChildProcess` is the lower-level handle for callers that stream a child's
// output themselves (terminal exec sessions): it owns the pid, the pipes and
// a pidfd, and its destructor never leaves a zombie behind.
//
// Functions keep no shared state and may be called from any thread.
#ifndef VARNEL_SHARED_PROCESS_CHILD_PROCESS_H_
#define VARNEL_SHARED_PROCESS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Shared::Process {

// Where the child's standard input comes from.
enum class StandardInput {
  kNull,     // /dev/null
  kInherit,  // the agent's own standard input
  kPipe,     // a pipe: `ChildProcessSpec::standard_input_text` for a run, the caller's for a handle
};

// What a run does with a child still running when its stop token fires.
enum class StopAction {
  kKill,     // kill it (its process group when it leads one), reap it, throw CanceledError
  kAbandon,  // leave it running, hand it to a reaper, throw CanceledError
};

struct ChildProcessSpec {
  // The program: a path, or a bare name looked up on PATH.
  std::string program;
  // argv[1..]; argv[0] is `program`.
  std::vector<std::string> arguments;

  // The environment: the agent's own (without the hidden variables) unless
  // `environment` replaces it; then `unset_variables` are removed and
  // `set_variables` set on top (names without "=").
  std::optional<std::vector<std::string>> environment;
  std::vector<std::string> unset_variables;
  std::vector<std::pair<std::string, std::string>> set_variables;

  std::string working_directory;  // empty: the agent's
  StandardInput standard_input = StandardInput::kNull;
  std::string standard_input_text;  // written to the pipe, which is then closed (runs only)

  // The child leads a new process group, so a kill reaches what it started.
  bool own_process_group = false;

  // Per output stream, at most this many bytes are kept.
  std::size_t max_captured_bytes = 64 * 1024;
  // The whole run, output included; unset waits without limit.
  std::optional<std::chrono::milliseconds> timeout;
  // When true the run ends only when both pipes reached their end and the
  // child exited (within `timeout`). When false it ends when the child exits;
  // what the pipes still hold is read for at most `output_drain_limit`, since
  // something the child started may keep them open.
  bool read_output_to_end = false;
  std::chrono::milliseconds output_drain_limit{0};
  StopAction on_stop = StopAction::kKill;
};

struct ChildProcessResult {
  // The exit status, or 128 plus the signal number for a child killed by a
  // signal (a child killed at its time-out included).
  int exit_code = -1;
  bool timed_out = false;
  std::string standard_output;
  std::string standard_error;
  // True when either stream held more than the capture limit.
  bool output_truncated = false;
};

// Runs one child to its end. Throws IoError when it cannot be started and
// CanceledError when `stop` fires first (see `StopAction`). A time-out is not
// an error: the result says `timed_out` and the caller decides.
ChildProcessResult RunChildProcess(const ChildProcessSpec& child_launch, std::stop_token stop = {});

// `environment` ("NAME=value" entries) without the entries no child may see.
std::vector<std::string> FilterChildEnvironment(const std::vector<std::string>& environment);

// The environment a child of `child_launch` gets.
std::vector<std::string> BuildChildEnvironment(const ChildProcessSpec& child_launch);

// Kills the process group `pgid` (or the single process when it leads none)
// with `signal`; a process that is already gone is not an error.
void KillProcessTree(pid_t pid, bool own_process_group, int signal);

// Decodes a wait status into an exit code as `ChildProcessResult` gives it.
int DecodeWaitStatus(int status);

// A started child with its pipes, for callers that stream its output.
// Movable, not copyable; used from one thread at a time.
class ChildProcess {
 public:
  // Starts the child with pipes for standard output and standard error (and
  // standard input when `child_launch.standard_input` is kPipe). Throws IoError.
  static ChildProcess Start(const ChildProcessSpec& child_launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (with its group when it leads one) and
  // reaped by a detached reaper; a finished one is reaped here.
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  bool LeadsProcessGroup() const { return own_process_group_; }
  // Non-blocking, close-on-exec descriptors; -1 once closed or not piped.
  int StandardInputFd() const { return stdin_fd_; }
  int StandardOutputFd() const { return stdout_fd_; }
  int StandardErrorFd() const { return stderr_fd_; }
  // Readable when the child has exited; -1 where the kernel has no pidfd.
  int PidFd() const { return pid_fd_; }

  void CloseStandardInput();
  void CloseStandardOutput();
  void CloseStandardError();

  // The exit code once the child has exited (it is then reaped), else empty.
  std::optional<int> TryReap();
  // Waits for the exit and returns the exit code.
  int Wait();
  // Signals the child (its process group when it leads one).
  void Kill(int signal);

 private:
  ChildProcess() = default;
  void Release();

  pid_t pid_ = -1;
  bool own_process_group_ = false;
  std::optional<int> exit_code_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pid_fd_ = -1;
};

}  // namespace Varnel::Shared::Process

#endif  // VARNEL_SHARED_PROCESS_CHILD_PROCESS_H_
