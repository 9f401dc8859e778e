// Where start-up preparation and the one-shot commands write their plain
// lines: standard output for progress, standard error for failures and
// warnings. These lines are written before any logger exists, so they do not
// go through the console logger.
//
// A value type holding two sinks; tests substitute sinks that record. The
// process sinks write each call with a single write(2), so they may be used
// from any thread.
#ifndef VARNEL_AGENT_CONFIGURATION_COMMAND_CONSOLE_H_
#define VARNEL_AGENT_CONFIGURATION_COMMAND_CONSOLE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Varnel::Agent::Configuration {

class CommandConsole {
 public:
  using Sink = std::function<void(std::string_view text)>;

  // Standard output and standard error of the process.
  CommandConsole();
  CommandConsole(Sink out, Sink error);

  // `text` followed by "\n", in one call to the sink.
  void OutLine(std::string_view text) const;
  void ErrorLine(std::string_view text) const;
  // `text` as it stands.
  void Out(std::string_view text) const;
  void Error(std::string_view text) const;

 private:
  Sink out_;
  Sink error_;
};

// Records what a CommandConsole wrote, for tests. Thread-safe.
class RecordingConsole {
 public:
  RecordingConsole();
  CommandConsole Console() const;
  std::string Out() const;
  std::string Error() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::string out;
    std::string error;
  };
  std::shared_ptr<State> state_;
};

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_COMMAND_CONSOLE_H_
