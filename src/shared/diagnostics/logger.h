// The logger interface every component writes through, and the values a log
// entry carries.
//
// A log entry is a message template with named placeholders ("Worker thread
// {Worker} did not stop within {TimeoutSeconds}s.") plus the values for the
// placeholders in order of appearance, and optionally an attached error.
// Implementations must be callable from any thread.
#ifndef VARNEL_SHARED_DIAGNOSTICS_LOGGER_H_
#define VARNEL_SHARED_DIAGNOSTICS_LOGGER_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel::Shared::Diagnostics {

enum class LogLevel { kTrace, kDebug, kInformation, kWarning, kError, kCritical };

// One placeholder value. Converts implicitly from the usual scalar types,
// strings, lists of strings and optionals (an empty optional or a null
// pointer renders as "(null)").
class LogValue {
 public:
  LogValue() = default;
  LogValue(std::nullptr_t) {}
  LogValue(const char* text) {
    if (text != nullptr) value_ = std::string(text);
  }
  LogValue(std::string text) : value_(std::move(text)) {}
  LogValue(std::string_view text) : value_(std::string(text)) {}
  LogValue(bool flag) : value_(flag) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T number) : value_(static_cast<std::uint64_t>(number)) {}
  LogValue(double number) : value_(number) {}
  LogValue(float number) : value_(static_cast<double>(number)) {}
  LogValue(std::vector<std::string> items) : value_(std::move(items)) {}
  template <typename T>
  LogValue(const std::optional<T>& maybe) {
    if (maybe.has_value()) *this = LogValue(*maybe);
  }

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(value_); }

  // Renders the value culture-invariantly. `format` is the part after ":" in
  // the placeholder; "F<n>" gives a fixed number of decimals for numbers.
  std::string Render(std::string_view format = {}) const;

 private:
  std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, double,
               std::vector<std::string>>
      value_;
};

// What one placeholder may add to a line at most (a longer value is cut).
inline constexpr std::size_t kMaxLogPlaceholderBytes = 4096;

// Fills each placeholder of `message_template` with the next value in order.
// "{{" and "}}" stand for literal braces. A placeholder without a value
// renders as "(null)". Every control character inside a value is escaped
// ("\r", "\n", "\t", "\x00" ... "\x1F", "\x7F", and the C1 controls as
// "\u0080" ... "\u009F"), so an outside text can never start a log line of
// its own or reach a terminal raw; a value adds at most
// kMaxLogPlaceholderBytes, a longer one is cut and ends with
// "... (cut, <N> bytes in all)".
std::string RenderMessageTemplate(std::string_view message_template, std::span<const LogValue> values);

class ILogger {
 public:
  virtual ~ILogger() = default;

  virtual bool IsEnabled(LogLevel level) const = 0;
  virtual void Log(LogLevel level, std::string_view message_template, std::span<const LogValue> values,
                   const std::exception* error) = 0;

  template <typename... Args>
  void LogDebug(std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kDebug, nullptr, message_template, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void LogInformation(std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kInformation, nullptr, message_template, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void LogWarning(std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kWarning, nullptr, message_template, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void LogError(std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kError, nullptr, message_template, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void LogCritical(std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kCritical, nullptr, message_template, std::forward<Args>(args)...);
  }
  // Variants with an attached error. The error never adds text to the line;
  // it only makes a blank message print as "Operation failed.".
  template <typename... Args>
  void LogWarning(const std::exception& error, std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kWarning, &error, message_template, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void LogError(const std::exception& error, std::string_view message_template, Args&&... args) {
    Emit(LogLevel::kError, &error, message_template, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Emit(LogLevel level, const std::exception* error, std::string_view message_template, Args&&... args) {
    if (!IsEnabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Log(level, message_template, {}, error);
    } else {
      const LogValue values[] = {LogValue(std::forward<Args>(args))...};
      Log(level, message_template, values, error);
    }
  }
};

// Hands out loggers by category (the full name of the class that logs).
class ILoggerProvider {
 public:
  virtual ~ILoggerProvider() = default;
  virtual std::shared_ptr<ILogger> CreateLogger(std::string_view category) = 0;
};

// A logger that drops everything.
class NullLogger final : public ILogger {
 public:
  bool IsEnabled(LogLevel) const override { return false; }
  void Log(LogLevel, std::string_view, std::span<const LogValue>, const std::exception*) override {}
  static std::shared_ptr<ILogger> Instance();
};

}  // namespace Varnel::Shared::Diagnostics

#endif  // VARNEL_SHARED_DIAGNOSTICS_LOGGER_H_
