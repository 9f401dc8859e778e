/*
 * Records each line the console logger formats into a shared vector guarded by a mutex. Readers
 * copy the vector under the lock and then search the copy.
 */
#include "testing/support/log_capture.h"

namespace Varnel::Testing {

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The logger holds only a weak reference. A logger still held elsewhere after the capture is
  // destroyed drops its lines instead of keeping the state alive.
  std::weak_ptr<State> weak = state_;
  logger_ = std::make_shared<Shared::Diagnostics::AgentConsoleLogger>([weak](std::string_view line) {
    auto state = weak.lock();
    if (!state) return;
    // One trailing newline is removed, so "a\n" is stored as "a".
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::string LogCapture::Joined() const {
  std::string out;
  for (const auto& line : Lines()) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

bool LogCapture::Contains(std::string_view fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(std::string_view fragment) const {
  size_t count = 0;
  for (const auto& line : Lines()) {
    if (line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace Varnel::Testing
