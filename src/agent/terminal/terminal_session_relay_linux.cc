#include "agent/terminal/terminal_session_relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

using Protocol = TerminalSessionSocketProtocol;

// Without a pidfd the exit is polled at this interval.
constexpr int kFallbackPollMs = 20;

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

TerminalSessionRelay::TerminalSessionRelay(LinuxPtySession& session, UniqueFd client,
                                           std::chrono::milliseconds finish_window,
                                           std::function<void(std::string_view text)> err)
    : session_(session), client_(std::move(client)), finish_window_(finish_window), err_(std::move(err)) {}

bool TerminalSessionRelay::ShouldReadTerminal() const {
  return !terminal_ended_ && (!client_.Valid() || client_queue_.size() - client_queue_sent_ < kMaxClientQueueBytes);
}

void TerminalSessionRelay::QueueFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (client_queue_sent_ == client_queue_.size()) {
    client_queue_.clear();
    client_queue_sent_ = 0;
  }
  const auto header = Protocol::EncodeHeader(type, payload.size());
  client_queue_.insert(client_queue_.end(), header.begin(), header.end());
  client_queue_.insert(client_queue_.end(), payload.begin(), payload.end());
}

void TerminalSessionRelay::ReadTerminal() {
  std::array<std::uint8_t, kTerminalReadBytes> buffer;
  while (ShouldReadTerminal()) {
    ssize_t n = ::read(session_.master.Get(), buffer.data(), buffer.size());
    if (n > 0) {
      if (client_.Valid()) {
        QueueFrame(static_cast<std::uint8_t>(TerminalSessionFrameType::kStdout),
                   std::span(buffer.data(), static_cast<std::size_t>(n)));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // 0 or EIO: every holder of the slave side has closed it.
    terminal_ended_ = true;
  }
}

void TerminalSessionRelay::WriteTerminal() {
  while (stdin_written_ < stdin_pending_.size()) {
    ssize_t n =
        ::write(session_.master.Get(), stdin_pending_.data() + stdin_written_, stdin_pending_.size() - stdin_written_);
    if (n > 0) {
      stdin_written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the terminal takes no input any more: the bytes are dropped
  }
  stdin_pending_.clear();
  stdin_written_ = 0;
}

void TerminalSessionRelay::ReadClient() {
  std::vector<std::uint8_t> buffer(kClientReadBytes);
  ssize_t n;
  do {
    n = ::read(client_.Get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    decoder_.Append(std::span(buffer.data(), static_cast<std::size_t>(n)));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  DropClient(decoder_.HasPartialFrame() ? "the client's stream ended inside a frame" : "");
}

void TerminalSessionRelay::HandleFrames() {
  while (client_.Valid() && stdin_pending_.empty()) {
    std::optional<TerminalSessionFrame> frame;
    try {
      frame = decoder_.Next();
    } catch (const Shared::Diagnostics::Error& error) {
      DropClient(error.Message());
      return;
    }
    if (!frame) return;
    switch (static_cast<TerminalSessionFrameType>(frame->type)) {
      case TerminalSessionFrameType::kStdin:
        // Nothing reads input any more once the command has exited or
        // closed the terminal: the bytes are dropped.
        if (frame->payload.empty() || exit_code_ || terminal_ended_) break;
        stdin_pending_ = std::move(frame->payload);
        WriteTerminal();
        break;
      case TerminalSessionFrameType::kResize:
        try {
          auto size = Protocol::ParseResize(frame->payload);
          LinuxPty::SetWinsize(session_.master.Get(), size.cols, size.rows);
        } catch (const Shared::Diagnostics::Error& error) {
          DropClient(error.Message());
          return;
        }
        break;
      case TerminalSessionFrameType::kKill:
        if (!session_.process.TryReap()) session_.process.KillTree();
        client_.Reset();  // the killer asked for the end: no notice, no exited frame
        return;
      default:
        break;  // types this end does not handle are ignored
    }
  }
}

void TerminalSessionRelay::WriteClient() {
  while (client_.Valid() && client_queue_sent_ < client_queue_.size()) {
    ssize_t n = ::send(client_.Get(), client_queue_.data() + client_queue_sent_,
                       client_queue_.size() - client_queue_sent_, MSG_NOSIGNAL);
    if (n > 0) {
      client_queue_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    DropClient("writing to the client failed");
    return;
  }
  if (client_queue_sent_ == client_queue_.size()) {
    client_queue_.clear();
    client_queue_sent_ = 0;
  }
}

void TerminalSessionRelay::DropClient(std::string_view reason) {
  if (!client_.Valid()) return;
  client_.Reset();
  client_queue_.clear();
  client_queue_sent_ = 0;
  decoder_ = TerminalSessionFrameDecoder();
  if (!reason.empty()) err_("Terminal session host dropped its client: " + std::string(reason) + ".\n");
  if (!exit_code_) err_(kAgentDisconnectedNotice);
}

int TerminalSessionRelay::PollTimeoutMs() const {
  int timeout = finish_deadline_ ? MillisecondsLeft(*finish_deadline_) : -1;
  if (!exit_code_ && session_.process.PidFd() < 0) {
    timeout = timeout < 0 ? kFallbackPollMs : std::min(timeout, kFallbackPollMs);
  }
  return timeout;
}

// The exited frame is the last frame; what is queued before it gets the
// finish window to reach the client.
void TerminalSessionRelay::FinishClient() {
  if (!client_.Valid()) return;
  QueueFrame(static_cast<std::uint8_t>(TerminalSessionFrameType::kExited), Protocol::EncodeExited(exit_code_));
  const auto deadline = Clock::now() + finish_window_;
  while (client_.Valid() && client_queue_sent_ < client_queue_.size() && Clock::now() < deadline) {
    pollfd fd{client_.Get(), POLLOUT, 0};
    if (::poll(&fd, 1, MillisecondsLeft(deadline)) < 0 && errno != EINTR) break;
    WriteClient();
  }
  client_.Reset();
}

int TerminalSessionRelay::Run() {
  for (;;) {
    if (!exit_code_ && session_.process.TryReap()) {
      exit_code_ = session_.process.TryReap();
      finish_deadline_ = Clock::now() + finish_window_;
    }
    if (exit_code_ && (terminal_ended_ || Clock::now() >= *finish_deadline_)) break;

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    pollfd* terminal = nullptr;
    pollfd* client = nullptr;
    const short terminal_events = static_cast<short>((ShouldReadTerminal() ? POLLIN : 0) |
                                                     (stdin_pending_.empty() || terminal_ended_ ? 0 : POLLOUT));
    if (terminal_events != 0) {
      terminal = &fds[count++];
      *terminal = {session_.master.Get(), terminal_events, 0};
    }
    if (client_.Valid()) {
      // While stdin waits for the terminal the client is not read (and not
      // polled for its hang-up, which would spin): its frames wait in its
      // socket, so a fast sender cannot grow the host's memory.
      const short client_events = static_cast<short>((stdin_pending_.empty() ? POLLIN : 0) |
                                                     (client_queue_sent_ < client_queue_.size() ? POLLOUT : 0));
      if (client_events != 0) {
        client = &fds[count++];
        *client = {client_.Get(), client_events, 0};
      }
    }
    if (!exit_code_ && session_.process.PidFd() >= 0) fds[count++] = {session_.process.PidFd(), POLLIN, 0};

    if (::poll(fds.data(), count, PollTimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      throw Shared::Diagnostics::IoError("Waiting on the terminal session failed.");
    }
    if (terminal != nullptr && terminal->revents != 0) {
      if (terminal->revents & POLLOUT) WriteTerminal();
      if (terminal->revents & (POLLIN | POLLHUP | POLLERR)) ReadTerminal();
      if (terminal_ended_) {
        stdin_pending_.clear();
        stdin_written_ = 0;
      }
    }
    if (client != nullptr && client->revents != 0) {
      if (client->revents & POLLOUT) WriteClient();
      if (client_.Valid() && (client->revents & (POLLIN | POLLHUP | POLLERR))) ReadClient();
    }
    HandleFrames();
    if (client_.Valid() && client_queue_sent_ < client_queue_.size()) WriteClient();
  }
  FinishClient();
  return *exit_code_;
}

}  // namespace Varnel::Agent::Terminal
