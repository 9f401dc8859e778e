// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") for conditional downloads:
// formatting for If-Modified-Since and parsing of Last-Modified.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_HTTP_DATE_H_
#define VARNEL_AGENT_SYNC_HTTP_DATE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Agent::Sync {

class HttpDate {
 public:
  // The IMF-fixdate form of `time` (UTC, whole seconds; the fraction is cut).
  template <typename Duration>
  static std::string Format(std::chrono::time_point<std::chrono::system_clock, Duration> time) {
    return FormatSeconds(std::chrono::floor<std::chrono::seconds>(time));
  }
  static std::string FormatSeconds(std::chrono::sys_seconds time);

  // Reads an IMF-fixdate, the obsolete RFC 850 form or the asctime form.
  // Anything else gives nothing, and so does a year outside 1678-2261 (the
  // range of system_clock::time_point, to which callers compare the date).
  static std::optional<std::chrono::sys_seconds> Parse(std::string_view text);
  // Parse for a time that cannot lie in the future: a date later than
  // `latest` (a year after 2261 included) gives `latest`; one before 1678
  // still gives nothing.
  static std::optional<std::chrono::sys_seconds> ParseNoLaterThan(std::string_view text,
                                                                  std::chrono::sys_seconds latest);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_HTTP_DATE_H_
