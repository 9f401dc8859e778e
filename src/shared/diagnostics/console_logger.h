// The service's only log sink: one plain line per entry on standard output,
// meant for the service manager's journal. No time stamp, no category, no
// exception text; "ERROR: " before error and critical entries, "WARN: "
// before warnings; trace and debug dropped.
//
// One process-wide AgentConsoleLogger is shared by every category; it is
// stateless and may be called from any thread. Each line leaves in a single
// write, so lines of concurrent threads never interleave.
#ifndef VARNEL_SHARED_DIAGNOSTICS_CONSOLE_LOGGER_H_
#define VARNEL_SHARED_DIAGNOSTICS_CONSOLE_LOGGER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/diagnostics/logger.h"

namespace Varnel::Shared::Diagnostics {

// Receives one finished line (with its final "\n"). Must be thread-safe.
using LogLineSink = std::function<void(std::string_view line)>;

class AgentConsoleLogger final : public ILogger {
 public:
  // `sink` defaults to a single write(2) on standard output.
  explicit AgentConsoleLogger(LogLineSink sink = {});

  bool IsEnabled(LogLevel level) const override { return level >= LogLevel::kInformation; }
  void Log(LogLevel level, std::string_view message_template, std::span<const LogValue> values,
           const std::exception* error) override;

  // The line Log() writes for an entry, without its final "\n"; nullopt when
  // the entry is dropped.
  static std::optional<std::string> FormatLine(LogLevel level, std::string_view message_template,
                                               std::span<const LogValue> values, bool has_error);

 private:
  LogLineSink sink_;
};

// Categories beginning "Microsoft." or "System." get a logger that discards
// everything; every other category gets the shared console logger.
class AgentConsoleLoggerProvider final : public ILoggerProvider {
 public:
  explicit AgentConsoleLoggerProvider(LogLineSink sink = {});
  std::shared_ptr<ILogger> CreateLogger(std::string_view category) override;

 private:
  std::shared_ptr<AgentConsoleLogger> logger_;
};

// Writes all of `text` to a file descriptor, retrying on EINTR and short
// writes. Used for log lines and for the usage texts of the command line.
void WriteAllToFd(int fd, std::string_view text);

}  // namespace Varnel::Shared::Diagnostics

#endif  // VARNEL_SHARED_DIAGNOSTICS_CONSOLE_LOGGER_H_
