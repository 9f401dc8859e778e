// An exec terminal session: one command run through `/bin/sh -c` as a child
// of the agent with piped standard input, output and error, no terminal.
//
// Output travels as stdout and stderr frames of at most 8192 bytes, in the
// order each stream delivers it. The exit is reported ("session_closed",
// reason "exited", the exit code) only after both output pipes have reached
// their end, or after a short limit when something the command started keeps
// them open, so output written just before the exit is never lost. Input is
// queued (bounded; what does not fit is dropped with a warning) and written
// by the session's own thread, so a command that does not read never blocks
// the caller. Closing before the exit kills the command's whole process tree
// and sends nothing. The child's environment is the agent's without the
// variables no child may see.
//
// One I/O thread per session, started by Start. `send` is called on that
// thread; it may block to hold the output back (the channel's bounded
// queue) but must return once the session is closed. Start, WriteStdin and
// Close may be called from any thread; the destructor closes and waits for
// the thread unless it runs on that thread.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_EXEC_SESSION_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_EXEC_SESSION_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/terminal/terminal_local_session.h"
#include "shared/api/terminal/terminal_frame.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Terminal {

struct TerminalExecSessionOptions {
  std::string shell = "/bin/sh";
  // How long output may still arrive after the command has exited.
  std::chrono::milliseconds exit_output_limit{2000};
  std::size_t max_stdin_queue_bytes = 1024 * 1024;
};

class TerminalExecSession final : public ITerminalLocalSession {
 public:
  using SendFrame = std::function<void(Shared::Api::Terminal::TerminalFrame frame)>;

  static constexpr std::size_t kReadBlockBytes = 8192;

  TerminalExecSession(std::string session_id, std::shared_ptr<Shared::Diagnostics::ILogger> logger, SendFrame send,
                      TerminalExecSessionOptions options = {});
  ~TerminalExecSession() override;
  TerminalExecSession(const TerminalExecSession&) = delete;
  TerminalExecSession& operator=(const TerminalExecSession&) = delete;

  // Starts the command; cols and rows are ignored. A blank command is the
  // ArgumentError "Command is required."; a shell that cannot start the
  // InvalidStateError "Failed to start exec process.".
  void Start(const std::string& command, int cols, int rows) override;
  // Queues the bytes for the command's standard input; nothing once closed
  // or when the command no longer reads.
  void WriteStdin(std::span<const std::uint8_t> bytes) override;
  // Ends the session once: kills the command's process tree unless it has
  // exited, stops the output. Never blocks on the command.
  void Close() override;
  bool IsFinished() const override;

 private:
  struct State;

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_EXEC_SESSION_H_
