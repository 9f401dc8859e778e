#include "agent/integrations/hook_process_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "shared/diagnostics/errors.h"

extern char** environ;

namespace Varnel::Agent::Integrations::Generic {
namespace {

using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::IoError;

constexpr std::string_view kHiddenVariable = "VARNEL_AGENT_IDENTITY_SECRET=";
constexpr int kFallbackPollMilliseconds = 20;

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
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
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One output stream of the child: kept up to the limit, the rest dropped.
struct Capture {
  Fd fd;
  std::string text;
  bool open = true;

  // Reads what is available now. Returns false at end of stream.
  void ReadAvailable(std::size_t limit) {
    char buffer[16384];
    while (open) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        std::size_t room = text.size() < limit ? limit - text.size() : 0;
        text.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) {
        open = false;
        fd.Reset();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      open = false;
      fd.Reset();
      return;
    }
  }
};

int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> TryReap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeWaitStatus(status);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -1;  // ECHILD: somebody else reaped it; treat as unknown status
  }
}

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

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Drains the pipes of an abandoned hook until it exits, then reaps it, so
// the hook can keep writing and never stays a zombie.
void ReapAbandonedHook(pid_t pid, Capture out, Capture err) {
  std::thread([pid, out = std::move(out), err = std::move(err)]() mutable {
    Fd pid_fd = OpenPidFd(pid);
    for (;;) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      if (pid_fd.valid()) fds[count++] = {pid_fd.get(), POLLIN, 0};
      if (out.open) fds[count++] = {out.fd.get(), POLLIN, 0};
      if (err.open) fds[count++] = {err.fd.get(), POLLIN, 0};
      ::poll(fds.data(), count, pid_fd.valid() ? -1 : kFallbackPollMilliseconds * 10);
      out.ReadAvailable(0);
      err.ReadAvailable(0);
      if (TryReap(pid).has_value()) return;
    }
  }).detach();
}

}  // namespace

std::vector<std::string> FilterHookEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  kept.reserve(environment.size());
  for (const auto& entry : environment) {
    if (entry.compare(0, kHiddenVariable.size(), kHiddenVariable) == 0) continue;
    kept.push_back(entry);
  }
  return kept;
}

HookProcessResult RunHookProcess(const std::string& shell_path, const std::string& script,
                                 std::size_t max_captured_bytes, std::stop_token stop) {
  if (stop.stop_requested()) throw CanceledError("The post hook was not started because the agent is stopping.");

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment = FilterHookEnvironment(environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw IoError("Could not create a pipe for the post hook.");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw IoError("Could not create a pipe for the post hook.");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string shell = shell_path;
  std::string dash_c = "-c";
  std::string script_copy = script;
  char* argv[] = {shell.data(), dash_c.data(), script_copy.data(), nullptr};

  pid_t pid = 0;
  int spawn_error = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_write.Reset();
  err_write.Reset();
  if (spawn_error != 0) {
    throw IoError("Could not start " + shell_path + " for the post hook: " + std::strerror(spawn_error) + ".");
  }

  Capture out{std::move(out_read), {}, true};
  Capture err{std::move(err_read), {}, true};
  SetNonBlocking(out.fd.get());
  SetNonBlocking(err.fd.get());

  Fd pid_fd = OpenPidFd(pid);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [&wake] {
    if (wake.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    }
  });

  for (;;) {
    if (auto exit_code = TryReap(pid)) {
      // The hook has exited: take what its pipes hold now and stop reading,
      // even when a process it started still has them open.
      out.ReadAvailable(max_captured_bytes);
      err.ReadAvailable(max_captured_bytes);
      return HookProcessResult{*exit_code, std::move(out.text), std::move(err.text)};
    }
    if (stop.stop_requested()) {
      ReapAbandonedHook(pid, std::move(out), std::move(err));
      throw CanceledError("Stopped waiting for the post hook because the agent is stopping.");
    }
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    if (pid_fd.valid()) fds[count++] = {pid_fd.get(), POLLIN, 0};
    if (wake.valid()) fds[count++] = {wake.get(), POLLIN, 0};
    if (out.open) fds[count++] = {out.fd.get(), POLLIN, 0};
    if (err.open) fds[count++] = {err.fd.get(), POLLIN, 0};
    int timeout = (pid_fd.valid() && wake.valid()) ? -1 : kFallbackPollMilliseconds;
    int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0 && errno != EINTR) {
      ReapAbandonedHook(pid, std::move(out), std::move(err));
      throw IoError("Could not wait for the post hook.");
    }
    out.ReadAvailable(max_captured_bytes);
    err.ReadAvailable(max_captured_bytes);
  }
}

}  // namespace Varnel::Agent::Integrations::Generic
