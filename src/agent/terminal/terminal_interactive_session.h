// An interactive terminal session: the agent's side of a shell that runs in
// a pseudo-terminal under the `terminal-session` host, in a transient systemd
// unit of its own, so the shell outlives the agent's process.
//
// Start has `systemd-run` start the unit "varnel-term-<id>.service" running
// `<agent> terminal-session --socket <dir>/<id>.sock --command ...`, connects
// to that socket and relays: terminal output becomes stdout frames (error
// output, which the host defines but does not send, stderr frames), the
// host's exit report "session_closed" with reason "exited" and the code, a
// lost host connection "session_closed" with "agent_disconnected". Input and
// size changes are queued (bounded; input that does not fit is dropped with
// a warning) and written by the session's own thread, so a host that does
// not read never blocks the caller. A start that fails is reported by the
// session itself: a warning line and "session_closed" with "spawn_failed".
//
// Close ends the session once: a kill frame to the host, the unit stopped
// with `systemctl stop`, the socket file removed. Abandon only drops the
// agent's connection and leaves the unit and its shell running (the
// agent's stop). systemd expands "$" in a unit's command line, so every "$"
// in the host's arguments goes to systemd-run doubled.
//
// One thread per session, started by Start: it starts the unit, connects,
// relays and, once closed, stops the unit. `send` is called on that thread;
// it may block to hold output back but must return once the session is
// closed. Start, WriteStdin, Resize, Close and Abandon may be called from any
// thread; the destructor closes and waits for the thread unless it runs on
// that thread.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_INTERACTIVE_SESSION_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_INTERACTIVE_SESSION_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/terminal/terminal_local_session.h"
#include "shared/api/terminal/terminal_frame.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Terminal {

// Where the session finds its programs and directory; tests point them at
// stand-ins.
struct TerminalInteractiveSessionOptions {
  std::string systemd_run_path = "/usr/bin/systemd-run";
  std::string systemctl_path = "/bin/systemctl";
  std::string socket_directory = "/run/varnel-agent/term";
  // The agent executable the unit runs; empty: ResolveAgentBinary().
  std::string agent_binary;
  std::chrono::milliseconds systemd_run_timeout{15000};
  std::chrono::milliseconds systemctl_timeout{5000};
  std::chrono::milliseconds connect_window{15000};
  std::size_t max_input_queue_bytes = 1024 * 1024;
};

class TerminalInteractiveSession final : public ITerminalLocalSession {
 public:
  using SendFrame = std::function<void(Shared::Api::Terminal::TerminalFrame frame)>;

  static constexpr int kMinCols = 20;
  static constexpr int kMaxCols = 500;
  static constexpr int kMinRows = 5;
  static constexpr int kMaxRows = 200;
  static constexpr std::string_view kFallbackAgentBinary = "/usr/local/varnel/bin/varnel-agent";

  TerminalInteractiveSession(std::string session_id, std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                             SendFrame send, TerminalInteractiveSessionOptions options = {});
  ~TerminalInteractiveSession() override;
  TerminalInteractiveSession(const TerminalInteractiveSession&) = delete;
  TerminalInteractiveSession& operator=(const TerminalInteractiveSession&) = delete;

  // Clamps the size, prepares the socket directory and starts the session's
  // thread, which starts the unit and connects. A blank command is the
  // ArgumentError "Command is required."; later failures are reported
  // through `send` ("spawn_failed").
  void Start(const std::string& command, int cols, int rows) override;
  void WriteStdin(std::span<const std::uint8_t> bytes) override;
  // Each clamped to 20..500 columns and 5..200 rows.
  void Resize(int cols, int rows);
  // Ends the session and stops its unit.
  void Close() override;
  bool IsFinished() const override;
  // Ends the agent's connection only; the unit keeps running.
  void Abandon();

  // "varnel-term-" + the id's 32 hex digits + ".service".
  static std::string UnitName(std::string_view session_id);
  // The id's 32 hex digits + ".sock".
  static std::string SocketFileName(std::string_view session_id);
  // The arguments of systemd-run for one session, "$" doubled after the
  // unit's properties.
  static std::vector<std::string> SystemdRunArguments(const std::string& unit_name, const std::string& agent_binary,
                                                      const std::string& socket_path, const std::string& command,
                                                      int cols, int rows);
  // The running executable, else the fallback path when it exists, else
  // InvalidStateError "Could not resolve varnel-agent binary path for
  // terminal-session.".
  static std::string ResolveAgentBinary();

 private:
  struct State;

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_INTERACTIVE_SESSION_H_
