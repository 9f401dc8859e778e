/*
 * Plain-text console over two sinks, plus a recording variant whose consoles all append into one
 * shared pair of buffers guarded by a lock.
 */
#include "agent/configuration/command_console.h"

#include "shared/diagnostics/console_logger.h"

namespace Varnel::Agent::Configuration {

CommandConsole::CommandConsole()
    : CommandConsole([](std::string_view text) { Shared::Diagnostics::WriteAllToFd(1, text); },
                     [](std::string_view text) { Shared::Diagnostics::WriteAllToFd(2, text); }) {}

CommandConsole::CommandConsole(Sink out, Sink error) : out_(std::move(out)), error_(std::move(error)) {}

// Building the full line first keeps the text and its newline in a single sink call.
void CommandConsole::OutLine(std::string_view text) const { Out(std::string(text) + "\n"); }

void CommandConsole::ErrorLine(std::string_view text) const { Error(std::string(text) + "\n"); }

void CommandConsole::Out(std::string_view text) const {
  // An empty sink drops the text silently.
  if (out_) out_(text);
}

void CommandConsole::Error(std::string_view text) const {
  if (error_) error_(text);
}

RecordingConsole::RecordingConsole() : state_(std::make_shared<State>()) {}

CommandConsole RecordingConsole::Console() const {
  // Each returned console holds the shared state, so its writes land in the recorder's buffers and
  // stay valid even if the recorder is destroyed first.
  auto state = state_;
  return CommandConsole(
      [state](std::string_view text) {
        std::lock_guard lock(state->mutex);
        state->out.append(text);
      },
      [state](std::string_view text) {
        std::lock_guard lock(state->mutex);
        state->error.append(text);
      });
}

std::string RecordingConsole::Out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string RecordingConsole::Error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

}  // namespace Varnel::Agent::Configuration
