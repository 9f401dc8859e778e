#include "shared/diagnostics/console_logger.h"

#include <unistd.h>

#include <cerrno>

namespace Varnel::Shared::Diagnostics {
namespace {

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

void WriteAllToFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard stream.
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

AgentConsoleLogger::AgentConsoleLogger(LogLineSink sink) : sink_(std::move(sink)) {}

std::optional<std::string> AgentConsoleLogger::FormatLine(LogLevel level, std::string_view message_template,
                                                          std::span<const LogValue> values, bool has_error) {
  if (level < LogLevel::kInformation) return std::nullopt;
  std::string message = RenderMessageTemplate(message_template, values);
  if (IsBlank(message)) {
    if (!has_error) return std::nullopt;
    message = "Operation failed.";
  }
  std::string line;
  if (level >= LogLevel::kError) {
    line = "ERROR: ";
  } else if (level == LogLevel::kWarning) {
    line = "WARN: ";
  }
  line += message;
  size_t end = line.find_last_not_of(" \t\r\n\f\v");
  line.resize(end == std::string::npos ? 0 : end + 1);
  return line;
}

void AgentConsoleLogger::Log(LogLevel level, std::string_view message_template, std::span<const LogValue> values,
                             const std::exception* error) {
  auto line = FormatLine(level, message_template, values, error != nullptr);
  if (!line) return;
  line->push_back('\n');
  if (sink_) {
    sink_(*line);
  } else {
    WriteAllToFd(STDOUT_FILENO, *line);
  }
}

AgentConsoleLoggerProvider::AgentConsoleLoggerProvider(LogLineSink sink)
    : logger_(std::make_shared<AgentConsoleLogger>(std::move(sink))) {}

std::shared_ptr<ILogger> AgentConsoleLoggerProvider::CreateLogger(std::string_view category) {
  if (category.starts_with("Microsoft.") || category.starts_with("System.")) return NullLogger::Instance();
  return logger_;
}

}  // namespace Varnel::Shared::Diagnostics
