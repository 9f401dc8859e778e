// Collects the lines the agent's console logger would print, for tests.
// Thread-safe: workers may log while the test reads.
#ifndef VARNEL_TESTING_SUPPORT_LOG_CAPTURE_H_
#define VARNEL_TESTING_SUPPORT_LOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diagnostics/console_logger.h"

namespace Varnel::Testing {

class LogCapture {
 public:
  LogCapture();

  // A logger that formats exactly like the console logger and records each line.
  std::shared_ptr<Shared::Diagnostics::ILogger> Logger() const { return logger_; }

  // Every line so far, without the final "\n".
  std::vector<std::string> Lines() const;
  std::string Joined() const;  // all lines joined by "\n"
  bool Contains(std::string_view fragment) const;
  size_t Count(std::string_view fragment) const;
  void Clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_LOG_CAPTURE_H_
