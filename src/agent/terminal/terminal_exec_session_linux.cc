#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "agent/terminal/terminal_exec_session.h"
#include "agent/terminal/terminal_process.h"
#include "agent/terminal/unique_fd.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Api::Terminal::TerminalFrame;
using Clock = std::chrono::steady_clock;

// Without a pidfd the exit is polled at this interval.
constexpr int kFallbackPollMs = 20;

using Shared::Base::IsBlank;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

struct TerminalExecSession::State {
  std::string session_id;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger;
  SendFrame send;
  TerminalExecSessionOptions options;
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> closed{false};
  std::atomic<bool> finished{false};

  // Guards the queue, the child's pid and whether it was reaped (so a kill
  // never reaches a reaped, reused pid).
  std::mutex mutex;
  std::vector<std::uint8_t> stdin_queue;
  std::size_t stdin_sent = 0;
  bool stdin_open = true;
  bool warned_full = false;
  pid_t pid = -1;
  bool reaped = false;

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake.Get(), &one, sizeof one);
  }

  // Kills a command still running with its tree, then marks the session
  // closed. Both happen under the lock: the session's thread leaves its loop
  // (and lets go of the child) only once it sees the mark, so the tree is
  // listed while the command is still its root.
  void Close() {
    {
      std::lock_guard lock(mutex);
      if (closed.load()) return;
      if (pid > 0 && !reaped) TerminalProcess::KillProcessTree(pid);
      closed.store(true);
    }
    Wake();
  }

  void Send(TerminalFrame frame) {
    if (!closed.load()) send(std::move(frame));
  }

  // Reads one block from an output pipe; false once the pipe has ended.
  bool Pump(int fd, bool is_stderr) {
    std::array<std::uint8_t, kReadBlockBytes> buffer;
    ssize_t n;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    std::span bytes(buffer.data(), static_cast<std::size_t>(n));
    Send(is_stderr ? TerminalFrame::Stderr(session_id, bytes) : TerminalFrame::Stdout(session_id, bytes));
    return true;
  }

  void WriteStdin(Shared::Process::ChildProcess& child) {
    std::lock_guard lock(mutex);
    while (stdin_sent < stdin_queue.size()) {
      ssize_t n = ::write(child.StandardInputFd(), stdin_queue.data() + stdin_sent, stdin_queue.size() - stdin_sent);
      if (n > 0) {
        stdin_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      stdin_open = false;  // the command closed its input or exited: later input is dropped
      child.CloseStandardInput();
      break;
    }
    stdin_queue.clear();
    stdin_sent = 0;
  }

  bool HasStdinToWrite() {
    std::lock_guard lock(mutex);
    return stdin_open && stdin_sent < stdin_queue.size();
  }

  std::optional<int> TryReap(Shared::Process::ChildProcess& child) {
    std::lock_guard lock(mutex);
    std::optional<int> code = child.TryReap();
    if (code) reaped = true;
    return code;
  }

  // The session's thread: output, input and the exit, until closed.
  void Run(Shared::Process::ChildProcess child) {
    // A write to a pipe whose reader is gone gives EPIPE here, never the
    // end of the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    bool stdout_open = true;
    bool stderr_open = true;
    std::optional<int> exit_code;
    std::optional<Clock::time_point> output_deadline;
    try {
      while (!closed.load()) {
        if (!exit_code) {
          exit_code = TryReap(child);
          if (exit_code) output_deadline = Clock::now() + options.exit_output_limit;
        }
        if (exit_code && ((!stdout_open && !stderr_open) || Clock::now() >= *output_deadline)) {
          Send(TerminalFrame::SessionClosed(session_id, *exit_code, "exited"));
          break;
        }
        std::array<pollfd, 5> fds{};
        nfds_t count = 0;
        fds[count++] = {wake.Get(), POLLIN, 0};
        pollfd* out = stdout_open ? &(fds[count++] = {child.StandardOutputFd(), POLLIN, 0}) : nullptr;
        pollfd* err = stderr_open ? &(fds[count++] = {child.StandardErrorFd(), POLLIN, 0}) : nullptr;
        pollfd* in = HasStdinToWrite() ? &(fds[count++] = {child.StandardInputFd(), POLLOUT, 0}) : nullptr;
        if (!exit_code && child.PidFd() >= 0) fds[count++] = {child.PidFd(), POLLIN, 0};
        int timeout = output_deadline ? MillisecondsLeft(*output_deadline) : -1;
        if (!exit_code && child.PidFd() < 0) timeout = kFallbackPollMs;
        if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) {
          throw Shared::Diagnostics::IoError("Waiting on the exec session failed.");
        }
        if (fds[0].revents != 0) {
          std::uint64_t value;
          [[maybe_unused]] ssize_t ignored = ::read(wake.Get(), &value, sizeof value);
        }
        if (in != nullptr && in->revents != 0) WriteStdin(child);
        if (out != nullptr && out->revents != 0 && !Pump(child.StandardOutputFd(), false)) {
          stdout_open = false;
          child.CloseStandardOutput();
        }
        if (err != nullptr && err->revents != 0 && !Pump(child.StandardErrorFd(), true)) {
          stderr_open = false;
          child.CloseStandardError();
        }
      }
    } catch (const std::exception& error) {
      logger->LogWarning(error, "Exec session wait failed (sessionId={SessionId})", session_id);
    }
    Close();
    // A command still running has been killed with its tree; the handle
    // reaps it (or hands it to a reaper) as it goes.
  }
};

TerminalExecSession::TerminalExecSession(std::string session_id,
                                         std::shared_ptr<Shared::Diagnostics::ILogger> logger, SendFrame send,
                                         TerminalExecSessionOptions options)
    : state_(std::make_shared<State>()) {
  state_->session_id = std::move(session_id);
  state_->logger = logger ? std::move(logger) : std::make_shared<Shared::Diagnostics::NullLogger>();
  state_->send = std::move(send);
  state_->options = std::move(options);
}

TerminalExecSession::~TerminalExecSession() {
  Close();
  JoinSessionThread(thread_);
}

void TerminalExecSession::Start(const std::string& command, int cols, int rows) {
  (void)cols;
  (void)rows;
  if (IsBlank(command)) throw Shared::Diagnostics::ArgumentError("Command is required.");
  if (thread_.joinable() || state_->closed.load()) {
    throw Shared::Diagnostics::InvalidStateError("The exec session has already been started.");
  }
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = state_->options.shell;
  child_launch.arguments = {"-c", command};
  child_launch.standard_input = Shared::Process::StandardInput::kPipe;
  child_launch.own_process_group = true;
  std::optional<Shared::Process::ChildProcess> child;
  try {
    child.emplace(Shared::Process::ChildProcess::Start(child_launch));
  } catch (const Shared::Diagnostics::Error& error) {
    throw Shared::Diagnostics::InvalidStateError("Failed to start exec process.", error.Clone());
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->pid = child->Pid();
  }
  thread_ = std::thread([state = state_, started = std::move(*child)]() mutable {
    state->Run(std::move(started));
    state->finished.store(true);
  });
}

void TerminalExecSession::WriteStdin(std::span<const std::uint8_t> bytes) {
  State& state = *state_;
  if (state.closed.load() || bytes.empty()) return;
  {
    std::lock_guard lock(state.mutex);
    if (state.pid <= 0 || !state.stdin_open) return;
    if (state.stdin_queue.size() - state.stdin_sent + bytes.size() > state.options.max_stdin_queue_bytes) {
      if (!state.warned_full) {
        state.warned_full = true;
        state.logger->LogWarning("Exec session input dropped: the command is not reading (sessionId={SessionId})",
                                 state.session_id);
      }
      return;
    }
    state.stdin_queue.insert(state.stdin_queue.end(), bytes.begin(), bytes.end());
  }
  state.Wake();
}

void TerminalExecSession::Close() { state_->Close(); }

bool TerminalExecSession::IsFinished() const { return !thread_.joinable() || state_->finished.load(); }

}  // namespace Varnel::Agent::Terminal
