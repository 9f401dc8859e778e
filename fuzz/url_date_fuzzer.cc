// HTTPS URLs (configured server URLs and every request's URL) and HTTP dates
// (Last-Modified answers). A parsed date formats back to the same instant and
// is a time the system clock can hold (callers compare it with the clock).
#include "agent/http/https_url.h"
#include "agent/sync/http_date.h"
#include "fuzz/fuzz_support.h"

using namespace Varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] {
    if (auto url = Agent::Http::ParseHttpsUrl(text)) {
      url->HostHeader();
      url->Authority();
      // What goes on the request line carries no line break.
      if (url->target.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
  });
  Fuzz::RefusalsAllowed([&] { Agent::Http::ParseUrlHost(text); });
  Fuzz::RefusalsAllowed([&] {
    if (auto time = Agent::Sync::HttpDate::Parse(text)) {
      if (Agent::Sync::HttpDate::Parse(Agent::Sync::HttpDate::Format(*time)) != time) __builtin_trap();
      const std::chrono::system_clock::time_point precise = *time;
      if (std::chrono::floor<std::chrono::seconds>(precise) != *time) __builtin_trap();
    }
    const std::chrono::sys_seconds latest = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14);
    if (auto time = Agent::Sync::HttpDate::ParseNoLaterThan(text, latest)) {
      if (*time > latest) __builtin_trap();
      const std::chrono::system_clock::time_point precise = *time;
      if (std::chrono::floor<std::chrono::seconds>(precise) != *time) __builtin_trap();
    }
  });
  return 0;
}
