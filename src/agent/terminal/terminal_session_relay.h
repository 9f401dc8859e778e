// Moves bytes between a terminal session's client and its pseudo-terminal
// until the command has exited and its output has been read to the end.
//
// One thread, non-blocking descriptors and poll:
// - terminal output goes to the client as stdout frames of at most 8192
//   bytes; without a client it is read and discarded, so the command never
//   blocks on a full terminal. A slow client holds the terminal back (the
//   queue toward it is bounded), it does not grow memory.
// - client frames: stdin is written to the terminal completely (the next
//   frame is read only once it is), resize sets the window size, kill ends
//   the command's process tree and drops the client, other types are
//   ignored. A malformed or oversized frame, a cut stream or a failed write
//   drops the client; the command goes on.
// - once the command has exited, the terminal is read until it reports its
//   end (or the finish window passes, when something the command left
//   behind keeps it open); then a connected client gets the exited frame as
//   the last frame, flushed within the finish window.
//
// Owned by TerminalSessionHost::RunSession for one session; not
// thread-safe.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_RELAY_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_RELAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "agent/terminal/linux_pty.h"
#include "agent/terminal/terminal_session_frame_decoder.h"
#include "agent/terminal/unique_fd.h"

namespace Varnel::Agent::Terminal {

class TerminalSessionRelay {
 public:
  static constexpr std::size_t kTerminalReadBytes = 8192;
  static constexpr std::size_t kClientReadBytes = 65536;
  // Queued toward the client before the terminal is read again.
  static constexpr std::size_t kMaxClientQueueBytes = 256 * 1024;

  // What the host holds for the person at the terminal when the agent's side
  // ends while the command still runs. It goes to the host's standard error
  // (the unit's log), never into the terminal, whose master input is the
  // command's typed input.
  static constexpr std::string_view kAgentDisconnectedNotice =
      "\r\n[varnel agent disconnected; session continues]\r\n";

  TerminalSessionRelay(LinuxPtySession& session, UniqueFd client, std::chrono::milliseconds finish_window,
                       std::function<void(std::string_view text)> err);

  // Runs until the command has exited and the session is finished; returns
  // the command's exit code.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  bool ShouldReadTerminal() const;
  void ReadTerminal();
  void WriteTerminal();
  void ReadClient();
  void HandleFrames();
  void WriteClient();
  void QueueFrame(std::uint8_t type, std::span<const std::uint8_t> payload);
  void DropClient(std::string_view reason);
  void FinishClient();
  int PollTimeoutMs() const;

  LinuxPtySession& session_;
  UniqueFd client_;
  const std::chrono::milliseconds finish_window_;
  const std::function<void(std::string_view text)> err_;

  bool terminal_ended_ = false;
  std::vector<std::uint8_t> stdin_pending_;
  std::size_t stdin_written_ = 0;
  TerminalSessionFrameDecoder decoder_;
  std::vector<std::uint8_t> client_queue_;
  std::size_t client_queue_sent_ = 0;
  std::optional<int> exit_code_;
  std::optional<Clock::time_point> finish_deadline_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_RELAY_H_
