#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "agent/terminal/terminal_interactive_session.h"
#include "agent/terminal/terminal_session_frame_decoder.h"
#include "agent/terminal/terminal_session_socket_protocol.h"
#include "agent/terminal/unique_fd.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Terminal {
namespace {

namespace fs = std::filesystem;
using Shared::Api::Terminal::TerminalFrame;
using Shared::Diagnostics::InvalidStateError;
using Protocol = TerminalSessionSocketProtocol;

constexpr std::size_t kReadBlockBytes = 16 * 1024;

using Shared::Base::IsBlank;

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

std::string HexDigits(std::string_view session_id) {
  std::string hex;
  for (char c : session_id) {
    if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return hex;
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

enum class CloseMode { kOpen, kStopHost, kAbandon };

}  // namespace

struct TerminalInteractiveSession::State {
  std::string session_id;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger;
  SendFrame send;
  TerminalInteractiveSessionOptions options;
  std::string unit_name;
  std::string socket_path;
  std::string command;
  int cols = 80;
  int rows = 24;

  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::stop_source stop;
  std::atomic<bool> closed{false};
  std::atomic<CloseMode> close_mode{CloseMode::kOpen};
  std::atomic<bool> finished{false};

  // Encoded frames for the host, written by the session's thread.
  std::mutex mutex;
  std::vector<std::uint8_t> to_host;
  std::size_t to_host_sent = 0;
  bool warned_full = false;

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake.Get(), &one, sizeof one);
  }

  // The first close decides how the session ends.
  void CloseWith(CloseMode mode) {
    if (closed.exchange(true)) return;
    close_mode.store(mode);
    stop.request_stop();
    Wake();
  }

  void Send(TerminalFrame frame) {
    if (!closed.load()) send(std::move(frame));
  }

  // Queues one frame for the host; false when the queue is full.
  bool Queue(std::uint8_t type, std::span<const std::uint8_t> payload, bool bounded) {
    std::lock_guard lock(mutex);
    const std::size_t size = Protocol::kHeaderBytes + payload.size();
    if (bounded && to_host.size() - to_host_sent + size > options.max_input_queue_bytes) return false;
    const Protocol::Header header = Protocol::EncodeHeader(type, payload.size());
    to_host.insert(to_host.end(), header.begin(), header.end());
    to_host.insert(to_host.end(), payload.begin(), payload.end());
    return true;
  }

  bool HasToHost() {
    std::lock_guard lock(mutex);
    return to_host_sent < to_host.size();
  }

  // Writes what the host socket takes now; false when the host is gone.
  bool FlushToHost(int fd) {
    std::lock_guard lock(mutex);
    while (to_host_sent < to_host.size()) {
      ssize_t n = ::send(fd, to_host.data() + to_host_sent, to_host.size() - to_host_sent, MSG_NOSIGNAL);
      if (n > 0) {
        to_host_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    to_host.clear();
    to_host_sent = 0;
    return true;
  }

  void StartSystemdHost() {
    if (!FileExists(options.systemd_run_path)) {
      throw InvalidStateError(
          "Interactive terminal requires systemd-run so sessions survive agent restart. systemd-run was not found.");
    }
    const std::string agent_binary = options.agent_binary.empty() ? ResolveAgentBinary() : options.agent_binary;
    Shared::Process::ChildProcessSpec child_launch;
    child_launch.program = options.systemd_run_path;
    child_launch.arguments = SystemdRunArguments(unit_name, agent_binary, socket_path, command, cols, rows);
    child_launch.timeout = options.systemd_run_timeout;
    child_launch.output_drain_limit = std::chrono::milliseconds(200);
    Shared::Process::ChildProcessResult result;
    try {
      result = Shared::Process::RunChildProcess(child_launch, stop.get_token());
    } catch (const Shared::Diagnostics::IoError& error) {
      throw InvalidStateError("Failed to start systemd-run for terminal session.", error.Clone());
    }
    if (result.timed_out) throw InvalidStateError("systemd-run did not finish starting the terminal unit.");
    if (result.exit_code == 0) return;
    const std::string detail = Trim(result.standard_error);
    throw InvalidStateError(detail.empty() ? "systemd-run failed to start the terminal session unit."
                                           : "systemd-run failed: " + detail);
  }

  UniqueFd ConnectClient() {
    UniqueFd connected;
    Protocol::ConnectWithRetryAsync(
        socket_path, options.connect_window, [&](UniqueFd socket) { connected = std::move(socket); },
        stop.get_token());
    if (!connected.Valid()) throw InvalidStateError("Terminal session socket connect returned no socket.");
    int flags = ::fcntl(connected.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(connected.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      throw Shared::Diagnostics::IoError("Configuring the terminal session socket failed.");
    }
    return connected;
  }

  // Relays until the host reports the exit, the connection ends or the
  // session is closed. True when the host reported the exit.
  bool Relay(int fd) {
    TerminalSessionFrameDecoder decoder;
    std::array<std::uint8_t, kReadBlockBytes> buffer;
    while (!closed.load()) {
      std::array<pollfd, 2> fds{{{wake.Get(), POLLIN, 0},
                                 {fd, static_cast<short>(POLLIN | (HasToHost() ? POLLOUT : 0)), 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        throw Shared::Diagnostics::IoError("Waiting on the terminal session socket failed.");
      }
      if (fds[0].revents != 0) {
        std::uint64_t value;
        [[maybe_unused]] ssize_t ignored = ::read(wake.Get(), &value, sizeof value);
      }
      if ((fds[1].revents & POLLOUT) != 0 && !FlushToHost(fd)) return false;
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) throw Shared::Diagnostics::IoError("Reading the terminal session socket failed.");
      if (n == 0) return false;
      decoder.Append(std::span(buffer.data(), static_cast<std::size_t>(n)));
      while (auto frame = decoder.Next()) {
        if (frame->type == static_cast<std::uint8_t>(TerminalSessionFrameType::kStdout)) {
          Send(TerminalFrame::Stdout(session_id, frame->payload));
        } else if (frame->type == static_cast<std::uint8_t>(TerminalSessionFrameType::kStderr)) {
          Send(TerminalFrame::Stderr(session_id, frame->payload));
        } else if (frame->type == static_cast<std::uint8_t>(TerminalSessionFrameType::kExited)) {
          std::optional<std::int32_t> code = Protocol::ParseExited(frame->payload);
          Send(TerminalFrame::SessionClosed(session_id, code, "exited"));
          return true;
        }
      }
    }
    return false;
  }

  // The session's thread, from the unit's start to its stop.
  void Run() {
    UniqueFd socket;
    try {
      StartSystemdHost();
      socket = ConnectClient();
    } catch (const std::exception&) {
      // The failure's text stays out of the log and the frame.
      if (!closed.load()) {
        logger->LogWarning("Terminal session spawn failed (sessionId={SessionId})", session_id);
        Send(TerminalFrame::SessionClosed(session_id, std::nullopt, "spawn_failed"));
        CloseWith(CloseMode::kStopHost);  // a unit that did start is stopped
      }
    }
    if (socket.Valid()) {
      bool exited = false;
      try {
        exited = Relay(socket.Get());
      } catch (const std::exception& error) {
        if (!closed.load()) {
          logger->LogWarning(error, "Terminal session socket read failed (sessionId={SessionId})", session_id);
        }
      }
      if (!exited) Send(TerminalFrame::SessionClosed(session_id, std::nullopt, "agent_disconnected"));
      CloseWith(CloseMode::kAbandon);  // nothing when the report closed the session already
    }
    Finish(socket);
  }

  void Finish(UniqueFd& socket) {
    if (close_mode.load() != CloseMode::kStopHost) return;  // the unit keeps running
    if (socket.Valid()) {
      {
        std::lock_guard lock(mutex);
        to_host.clear();
        to_host_sent = 0;
      }
      Queue(static_cast<std::uint8_t>(TerminalSessionFrameType::kKill), {}, /*bounded=*/false);
      FlushToHost(socket.Get());
      socket.Reset();
    }
    Shared::Process::ChildProcessSpec stop_unit;
    stop_unit.program = options.systemctl_path;
    stop_unit.arguments = {"stop", unit_name};
    stop_unit.timeout = options.systemctl_timeout;
    stop_unit.output_drain_limit = std::chrono::milliseconds(200);
    try {
      (void)Shared::Process::RunChildProcess(stop_unit);
    } catch (const std::exception&) {
      // A systemctl that cannot run changes nothing more here.
    }
    std::error_code ignored;
    fs::remove(socket_path, ignored);
  }
};

TerminalInteractiveSession::TerminalInteractiveSession(std::string session_id,
                                                       std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                                       SendFrame send, TerminalInteractiveSessionOptions options)
    : state_(std::make_shared<State>()) {
  state_->session_id = std::move(session_id);
  state_->logger = logger ? std::move(logger) : std::make_shared<Shared::Diagnostics::NullLogger>();
  state_->send = std::move(send);
  state_->options = std::move(options);
  state_->unit_name = UnitName(state_->session_id);
}

TerminalInteractiveSession::~TerminalInteractiveSession() {
  Close();
  JoinSessionThread(thread_);
}

void TerminalInteractiveSession::Start(const std::string& command, int cols, int rows) {
  if (IsBlank(command)) throw Shared::Diagnostics::ArgumentError("Command is required.");
  State& state = *state_;
  if (thread_.joinable() || state.closed.load()) {
    throw InvalidStateError("The interactive session has already been started.");
  }
  state.command = command;
  state.cols = std::clamp(cols, kMinCols, kMaxCols);
  state.rows = std::clamp(rows, kMinRows, kMaxRows);
  // Each missing directory is made 0700 as it is created; one that was
  // there already is narrowed. A failure shows as the unit's spawn failure.
  try {
    Shared::Keys::KeyFileWriter::CreatePrivateDirectories(state.options.socket_directory);
  } catch (const Shared::Diagnostics::IoError&) {
  }
  ::chmod(state.options.socket_directory.c_str(), 0700);
  std::error_code error;
  state.socket_path = (fs::path(state.options.socket_directory) / SocketFileName(state.session_id)).string();
  fs::remove(state.socket_path, error);
  thread_ = std::thread([state = state_] {
    state->Run();
    state->finished.store(true);
  });
}

void TerminalInteractiveSession::WriteStdin(std::span<const std::uint8_t> bytes) {
  State& state = *state_;
  if (state.closed.load() || bytes.empty()) return;
  bool queued = true;
  while (!bytes.empty() && queued) {
    const std::size_t take = std::min(bytes.size(), Protocol::kMaxPayloadBytes);
    queued = state.Queue(static_cast<std::uint8_t>(TerminalSessionFrameType::kStdin), bytes.first(take), true);
    bytes = bytes.subspan(take);
  }
  if (!queued) {
    std::lock_guard lock(state.mutex);
    if (!state.warned_full) {
      state.warned_full = true;
      state.logger->LogWarning("Terminal session input dropped: the host is not reading (sessionId={SessionId})",
                               state.session_id);
    }
  }
  state.Wake();
}

void TerminalInteractiveSession::Resize(int cols, int rows) {
  State& state = *state_;
  if (state.closed.load()) return;
  const auto payload = Protocol::EncodeResize(std::clamp(cols, kMinCols, kMaxCols), std::clamp(rows, kMinRows, kMaxRows));
  state.Queue(static_cast<std::uint8_t>(TerminalSessionFrameType::kResize), payload, true);
  state.Wake();
}

void TerminalInteractiveSession::Close() { state_->CloseWith(CloseMode::kStopHost); }

bool TerminalInteractiveSession::IsFinished() const { return !thread_.joinable() || state_->finished.load(); }

void TerminalInteractiveSession::Abandon() { state_->CloseWith(CloseMode::kAbandon); }

std::string TerminalInteractiveSession::UnitName(std::string_view session_id) {
  return "varnel-term-" + HexDigits(session_id) + ".service";
}

std::string TerminalInteractiveSession::SocketFileName(std::string_view session_id) {
  return HexDigits(session_id) + ".sock";
}

std::vector<std::string> TerminalInteractiveSession::SystemdRunArguments(const std::string& unit_name,
                                                                         const std::string& agent_binary,
                                                                         const std::string& socket_path,
                                                                         const std::string& command, int cols,
                                                                         int rows) {
  std::vector<std::string> arguments = {"--unit=" + unit_name, "--collect", "--quiet", "--property=Type=exec"};
  // The unit's command line: systemd turns "$$" into "$" and expands any
  // other "$" as a variable, so each is doubled.
  for (std::string argument : {agent_binary, std::string("terminal-session"), std::string("--socket"), socket_path,
                               std::string("--command"), command, std::string("--cols"), std::to_string(cols),
                               std::string("--rows"), std::to_string(rows)}) {
    std::string escaped;
    for (char c : argument) {
      if (c == '$') escaped.push_back('$');
      escaped.push_back(c);
    }
    arguments.push_back(std::move(escaped));
  }
  return arguments;
}

std::string TerminalInteractiveSession::ResolveAgentBinary() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && !self.empty() && FileExists(self.string())) return self.string();
  if (FileExists(std::string(kFallbackAgentBinary))) return std::string(kFallbackAgentBinary);
  throw InvalidStateError("Could not resolve varnel-agent binary path for terminal-session.");
}

}  // namespace Varnel::Agent::Terminal
