/*
 * Starts child processes with posix_spawn and supervises them on Linux. Spawn builds the
 * environment and argv, creates close-on-exec pipes and gives the child's ends to the spawn file
 * actions. RunChildProcess then loops: it reaps, reads the pipes through Capture and feeds
 * standard input, sleeping in poll on a pidfd, an eventfd woken by the stop token, and the pipes.
 * Children nobody waits for go to HandToReaper, a detached thread that drains and reaps them.
 * ChildProcess wraps the same Spawn for callers that read the pipes themselves, and it reaps or
 * hands off its child on destruction.
 */
#include "shared/process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <thread>

#include "shared/diagnostics/errors.h"
#include "shared/keys/secret_buffer.h"

// The process's current environment, read when a spec supplies none.
extern char** environ;

namespace Varnel::Shared::Process {
namespace {

using Diagnostics::CanceledError;
using Diagnostics::IoError;
using Clock = std::chrono::steady_clock;

// Variables no child of the agent may see unless its run sets them: the
// install secret, and the TPM token-store path the agent sets for the
// PKCS#11 module it loads (only tpm2_ptool runs are given it).
constexpr std::array<std::string_view, 2> kHiddenVariables = {"VARNEL_AGENT_IDENTITY_SECRET", "TPM2_PKCS11_STORE"};

// Without a pidfd the waits fall back to polling at this interval.
constexpr int kFallbackPollMilliseconds = 20;

// The name must be followed directly by '=', so "PATHX=1" does not match PATH and a bare "PATH"
// entry matches nothing.
bool HasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

bool IsHidden(std::string_view entry) {
  return std::any_of(kHiddenVariables.begin(), kHiddenVariables.end(),
                     [&](std::string_view name) { return HasName(entry, name); });
}

// These overloads let named_in search both the plain name list and the name/value pairs.
std::string_view Name(std::string_view name) { return name; }
std::string_view Name(const std::pair<std::string, std::string>& variable) { return variable.first; }

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The descriptor already held is closed before the other one is taken over.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands ownership to the caller; this object then closes nothing.
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A failed F_GETFL leaves the descriptor as it was.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns an invalid Fd when the build has no pidfd_open or the kernel refuses it. Callers then
// poll at an interval instead.
Fd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  return Fd();
}

// Returns empty while the child runs, its exit code once reaped, and -1 when waitpid fails for
// another reason.
std::optional<int> TryReapPid(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeWaitStatus(status);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -1;  // ECHILD: already reaped elsewhere; the status is unknown
  }
}

// Blocks until the child exits, retrying after signal interruptions; returns -1 on other failures.
int WaitPid(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return DecodeWaitStatus(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// One output stream of the child: kept up to the limit, the rest dropped.
struct Capture {
  // The non-blocking read end of the pipe, closed once end of stream is seen.
  Fd fd;
  std::string text;
  bool open = false;
  bool truncated = false;

  // Reads until the pipe is empty, keeping at most `limit` bytes in total. With limit 65536 and
  // 65000 bytes kept, a 16384-byte read keeps 536 and marks the capture truncated. A limit of 0
  // drops everything, which is how the reaper only drains.
  void ReadAvailable(std::size_t limit) {
    char buffer[16384];
    while (open) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        auto count = static_cast<std::size_t>(n);
        std::size_t room = text.size() < limit ? limit - text.size() : 0;
        if (count > room) truncated = true;
        text.append(buffer, std::min(room, count));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // There is nothing more to read for now; the pipe stays open for the next call.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      open = false;  // end of stream or a read error
      fd.Reset();
    }
  }
};

// Drains the pipes of a child nobody waits for any more until it exits, then
// reaps it, so it can keep writing and never stays a zombie.
void HandToReaper(pid_t pid, Capture out, Capture err) {
  // The thread owns the pipes from here on; they and its pidfd close when the lambda ends.
  std::thread([pid, out = std::move(out), err = std::move(err)]() mutable {
    Fd pid_fd = OpenPidFd(pid);
    for (;;) {
      // Without a pidfd nothing signals the exit, so poll returns every 200 ms to retry the reap.
      // With a pidfd it sleeps until the exit or new output.
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      if (pid_fd.valid()) fds[count++] = {pid_fd.get(), POLLIN, 0};
      if (out.open) fds[count++] = {out.fd.get(), POLLIN, 0};
      if (err.open) fds[count++] = {err.fd.get(), POLLIN, 0};
      ::poll(fds.data(), count, pid_fd.valid() ? -1 : kFallbackPollMilliseconds * 10);
      out.ReadAvailable(0);
      err.ReadAvailable(0);
      // A -1 from TryReapPid also ends the thread, so a pid reaped elsewhere does not keep it
      // alive.
      if (TryReapPid(pid).has_value()) return;
    }
  }).detach();
}

// The parent's side of a fresh child: its pid and the pipe ends the parent keeps. stdin_fd stays
// invalid unless standard input is piped.
struct Spawned {
  pid_t pid = -1;
  Fd stdin_fd;
  Fd stdout_fd;
  Fd stderr_fd;
};

void MakePipe(Fd& read_end, Fd& write_end, const ChildProcessSpec& child_launch) {
  int fds[2];
  // Both ends are close-on-exec so no child spawned concurrently inherits them. The dup2 file
  // actions place copies at 0, 1 and 2 without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw IoError("Could not create a pipe for " + child_launch.program + ": " + std::strerror(errno) + ".");
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Spawned Spawn(const ChildProcessSpec& child_launch) {
  if (child_launch.program.empty()) throw IoError("Could not start a child process: no program was named.");

  // envp and argv point into these strings, so the strings must live until the spawn call returns.
  std::vector<std::string> environment = BuildChildEnvironment(child_launch);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The spawn calls take non-const char pointers, so the strings are copied rather than pointed at
  // in the spec.
  std::vector<std::string> argument_copies;
  argument_copies.reserve(child_launch.arguments.size() + 1);
  argument_copies.push_back(child_launch.program);
  for (const auto& argument : child_launch.arguments) argument_copies.push_back(argument);
  std::vector<char*> argv;
  argv.reserve(argument_copies.size() + 1);
  for (auto& argument : argument_copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  Spawned child;
  Fd stdin_child, stdout_child, stderr_child;
  // For input the parent keeps the write end; for output it keeps the read ends. The child's ends
  // are locals closed when Spawn returns, so end of stream reaches the parent once the child side
  // closes them.
  if (child_launch.standard_input == StandardInput::kPipe) MakePipe(stdin_child, child.stdin_fd, child_launch);
  MakePipe(child.stdout_fd, stdout_child, child_launch);
  MakePipe(child.stderr_fd, stderr_child, child_launch);

  SpawnSetup setup;
  switch (child_launch.standard_input) {
    case StandardInput::kNull:
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case StandardInput::kPipe:
      posix_spawn_file_actions_adddup2(&setup.actions, stdin_child.get(), STDIN_FILENO);
      break;
    case StandardInput::kInherit:
      break;
  }
  posix_spawn_file_actions_adddup2(&setup.actions, stdout_child.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, stderr_child.get(), STDERR_FILENO);
  // Closes every descriptor from 3 up in the child after the dup2s, including the original pipe
  // descriptors.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!child_launch.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, child_launch.working_directory.c_str());
  }

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (child_launch.own_process_group) {
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's process group id equal to its pid, which is the group
    // KillProcessTree's negative pid targets.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  // A name without a slash is searched on PATH; anything with a slash is used as given.
  bool search_path = child_launch.program.find('/') == std::string::npos;
  int error = search_path
                  ? ::posix_spawnp(&child.pid, child_launch.program.c_str(), &setup.actions, &setup.attributes,
                                   argv.data(), envp.data())
                  : ::posix_spawn(&child.pid, child_launch.program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), envp.data());
  // Both copies are wiped whether or not the spawn succeeded, before any throw.
  Keys::SecureClear(environment);
  Keys::SecureClear(argument_copies);
  if (error != 0) {
    throw IoError("Could not start " + child_launch.program + ": " + std::strerror(error) + ".");
  }
  // Non-blocking ends let ReadAvailable stop at EAGAIN and let a partial write return instead of
  // stalling the loop.
  if (child.stdin_fd.valid()) SetNonBlocking(child.stdin_fd.get());
  SetNonBlocking(child.stdout_fd.get());
  SetNonBlocking(child.stderr_fd.get());
  return child;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// process: the signal is blocked on this thread for the write and a pending
// one is consumed.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  // Only an EPIPE can have raised SIGPIPE here. The zero timeout takes a pending signal without
  // waiting, so it is not delivered when the old mask returns.
  if (n < 0 && saved == EPIPE) {
    timespec zero{};
    while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // errno is restored because the caller checks it after the mask calls.
  errno = saved;
  return n;
}

// -1 means no deadline, which poll reads as waiting forever. Rounding up keeps a 0.3 ms remainder
// from becoming a busy 0. A passed deadline gives 0, and anything over a minute is capped at
// 60000; the loop recomputes on the next pass.
int MillisecondsUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// A child killed by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives -1.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> FilterChildEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  kept.reserve(environment.size());
  for (const auto& entry : environment) {
    if (!IsHidden(entry)) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> BuildChildEnvironment(const ChildProcessSpec& child_launch) {
  // A hidden or unset entry is never copied, so no stray copy of a secret
  // is left in freed memory.
  auto named_in = [](std::string_view entry, const auto& names) {
    return std::any_of(names.begin(), names.end(), [&](const auto& name) { return HasName(entry, Name(name)); });
  };
  std::vector<std::string> environment;
  auto keep = [&](std::string_view entry) {
    if (!IsHidden(entry) && !named_in(entry, child_launch.unset_variables) &&
        !named_in(entry, child_launch.set_variables)) {
      environment.emplace_back(entry);
    }
  };
  if (child_launch.environment) {
    for (const auto& entry : *child_launch.environment) keep(entry);
  } else {
    // environ can be null when the process has no environment.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) keep(*entry);
  }
  // Base entries with these names were already skipped, so erase_if only removes an earlier pair
  // of the same name. With ("A","1") then ("A","2"), the child sees only A=2.
  for (const auto& variable : child_launch.set_variables) {
    const std::string& name = variable.first;
    std::erase_if(environment, [&](const std::string& entry) { return HasName(entry, name); });
    environment.push_back(name + "=" + variable.second);
  }
  return environment;
}

void KillProcessTree(pid_t pid, bool own_process_group, int signal) {
  // kill with 0 or -1 would reach the caller's own group or every process it may signal, so such
  // pids are ignored. Errors from kill, such as an already-gone process, are ignored as well.
  if (pid <= 0) return;
  if (own_process_group) {
    ::kill(-pid, signal);
  } else {
    ::kill(pid, signal);
  }
}

ChildProcessResult RunChildProcess(const ChildProcessSpec& child_launch, std::stop_token stop) {
  if (stop.stop_requested()) throw CanceledError(child_launch.program + " was not started because the agent is stopping.");

  Spawned child = Spawn(child_launch);
  const pid_t pid = child.pid;
  // Measured from the spawn, so writing input and reading output count against the time-out.
  const std::optional<Clock::time_point> deadline =
      child_launch.timeout ? std::optional(Clock::now() + *child_launch.timeout) : std::nullopt;

  Capture out{std::move(child.stdout_fd), {}, true, false};
  Capture err{std::move(child.stderr_fd), {}, true, false};
  Fd input = std::move(child.stdin_fd);
  std::size_t input_written = 0;
  // With nothing to write, the pipe is closed at once so the child reads end of file.
  if (input.valid() && child_launch.standard_input_text.empty()) input.Reset();

  Fd pid_fd = OpenPidFd(pid);
  // If the eventfd cannot be made, the loop still notices a stop, but only through the short
  // fallback poll interval.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after wake so it is destroyed first and never writes to a closed eventfd. If a stop
  // was already requested, it runs at once.
  std::stop_callback on_stop(stop, [&wake] {
    if (wake.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    }
  });

  std::optional<int> exit_code;
  std::optional<Clock::time_point> drain_deadline;
  ChildProcessResult result;
  // One last read picks up what arrived since the loop's read; an exit code never obtained is
  // reported as -1.
  auto finish = [&]() {
    out.ReadAvailable(child_launch.max_captured_bytes);
    err.ReadAvailable(child_launch.max_captured_bytes);
    result.exit_code = exit_code.value_or(-1);
    result.standard_output = std::move(out.text);
    result.standard_error = std::move(err.text);
    result.output_truncated = out.truncated || err.truncated;
    return std::move(result);
  };

  for (;;) {
    // The reap is tried on every pass until it succeeds; after that the recorded code is kept.
    if (!exit_code) exit_code = TryReapPid(pid);
    out.ReadAvailable(child_launch.max_captured_bytes);
    err.ReadAvailable(child_launch.max_captured_bytes);
    bool pipes_done = !out.open && !err.open;
    if (exit_code) {
      if (pipes_done) return finish();
      if (!child_launch.read_output_to_end) {
        // The drain window starts the first time the exit is seen. With output_drain_limit 0, the
        // run returns on that same pass with whatever the pipes held.
        if (!drain_deadline) drain_deadline = Clock::now() + child_launch.output_drain_limit;
        if (Clock::now() >= *drain_deadline) return finish();
      }
    }
    if (stop.stop_requested()) {
      // A child that has already exited gives its result instead of a CanceledError.
      if (exit_code) return finish();
      if (child_launch.on_stop == StopAction::kKill) {
        KillProcessTree(pid, child_launch.own_process_group, SIGKILL);
        // The kill and wait happen before the throw, so no zombie is left.
        WaitPid(pid);
      } else {
        // The reaper takes over the pipes so the child never blocks on a full one.
        HandToReaper(pid, std::move(out), std::move(err));
      }
      throw CanceledError("Stopped waiting for " + child_launch.program + " because the agent is stopping.");
    }
    if (deadline && Clock::now() >= *deadline) {
      // A child that exited but still had pipes open at the deadline is reported as timed out too.
      result.timed_out = true;
      if (!exit_code) {
        KillProcessTree(pid, child_launch.own_process_group, SIGKILL);
        exit_code = WaitPid(pid);
      } else if (child_launch.own_process_group) {
        KillProcessTree(pid, true, SIGKILL);  // what the child left behind still holds the pipes
      }
      return finish();
    }

    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    // Once the child is reaped the pidfd stays readable, so polling it would wake poll at once on
    // every pass.
    if (pid_fd.valid() && !exit_code) fds[count++] = {pid_fd.get(), POLLIN, 0};
    if (wake.valid()) fds[count++] = {wake.get(), POLLIN, 0};
    if (out.open) fds[count++] = {out.fd.get(), POLLIN, 0};
    if (err.open) fds[count++] = {err.fd.get(), POLLIN, 0};
    if (input.valid()) fds[count++] = {input.get(), POLLOUT, 0};
    int timeout = MillisecondsUntil(deadline);
    if (drain_deadline) {
      int drain = MillisecondsUntil(drain_deadline);
      timeout = timeout < 0 ? drain : std::min(timeout, drain);
    }
    // Without a pidfd nothing wakes poll on exit, and without the eventfd nothing wakes it on
    // stop, so the wait is capped at 20 ms. With a deadline 5 s away, the wait is 20 ms.
    if (!exit_code && (!pid_fd.valid() || !wake.valid())) {
      timeout = timeout < 0 ? kFallbackPollMilliseconds : std::min(timeout, kFallbackPollMilliseconds);
    }
    int ready = ::poll(fds.data(), count, timeout);
    // An interrupted poll just starts the next pass. Any other failure kills and reaps a running
    // child before throwing.
    if (ready < 0 && errno != EINTR) {
      if (!exit_code) {
        KillProcessTree(pid, child_launch.own_process_group, SIGKILL);
        WaitPid(pid);
      }
      throw IoError("Could not wait for " + child_launch.program + ": " + std::strerror(errno) + ".");
    }
    // The write is tried on every pass; on a full pipe it fails with EAGAIN and the pipe stays
    // open. Any other failure, such as the child closing its end, or the whole text being written,
    // closes the pipe so the child sees end of file.
    if (input.valid()) {
      const std::string& text = child_launch.standard_input_text;
      ssize_t n = WriteWithoutSigpipe(input.get(), text.data() + input_written, text.size() - input_written);
      if (n > 0) input_written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_written >= text.size()) input.Reset();
    }
  }
}

ChildProcess ChildProcess::Start(const ChildProcessSpec& child_launch) {
  Spawned spawned = Spawn(child_launch);
  ChildProcess child;
  child.pid_ = spawned.pid;
  child.own_process_group_ = child_launch.own_process_group;
  // release moves ownership of each descriptor into the handle's raw fields; an unpiped input
  // stays -1.
  child.stdin_fd_ = spawned.stdin_fd.release();
  child.stdout_fd_ = spawned.stdout_fd.release();
  child.stderr_fd_ = spawned.stderr_fd.release();
  child.pid_fd_ = OpenPidFd(spawned.pid).release();
  return child;
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_process_group_(other.own_process_group_),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      pid_fd_(std::exchange(other.pid_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Any child this object already held is released, and killed if still running, before the
    // other is taken over.
    Release();
    pid_ = std::exchange(other.pid_, -1);
    own_process_group_ = other.own_process_group_;
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    pid_fd_ = std::exchange(other.pid_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  // Pipes and the pidfd are closed first; a child already recorded as exited needs nothing more.
  CloseStandardInput();
  CloseStandardOutput();
  CloseStandardError();
  if (pid_fd_ >= 0) ::close(std::exchange(pid_fd_, -1));
  // A child that has exited is reaped here. One still running is killed and reaped by a detached
  // thread, which gets empty captures because its pipes are already closed.
  if (pid_ > 0 && !exit_code_ && !TryReap()) {
    KillProcessTree(pid_, own_process_group_, SIGKILL);
    HandToReaper(pid_, Capture{}, Capture{});
  }
  pid_ = -1;
}

void ChildProcess::CloseStandardInput() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}
void ChildProcess::CloseStandardOutput() {
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}
void ChildProcess::CloseStandardError() {
  if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
}

// The exit code is cached once obtained, so later calls return it without calling waitpid again.
std::optional<int> ChildProcess::TryReap() {
  if (!exit_code_ && pid_ > 0) exit_code_ = TryReapPid(pid_);
  return exit_code_;
}

// Blocks; returns -1 when there is no child or waitpid failed.
int ChildProcess::Wait() {
  if (!exit_code_ && pid_ > 0) exit_code_ = WaitPid(pid_);
  return exit_code_.value_or(-1);
}

void ChildProcess::Kill(int signal) {
  // Once the exit is recorded the pid may belong to another process, so nothing is signalled.
  if (pid_ > 0 && !exit_code_) KillProcessTree(pid_, own_process_group_, signal);
}

}  // namespace Varnel::Shared::Process
