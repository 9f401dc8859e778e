// The mesh's UTC time values and their two text forms: the probe result's
// fixed "yyyy-MM-ddTHH:mm:ss.fffZ" (TovrinUtcDateTimeJsonConverter) and the
// common ISO 8601 form with up to seven fraction digits that the network
// inventory uses.
//
// Times are UTC points in 100-nanosecond ticks. Stateless; any thread.
#ifndef VARNEL_TOVRIN_CONTRACTS_TOVRIN_UTC_TIME_H_
#define VARNEL_TOVRIN_CONTRACTS_TOVRIN_UTC_TIME_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace Varnel::Tovrin::Contracts {

using TovrinTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TovrinUtcTime = std::chrono::time_point<std::chrono::system_clock, TovrinTicks>;

// The current time of the system clock.
TovrinUtcTime TovrinUtcNow();

class TovrinUtcDateTimeJsonConverter {
 public:
  TovrinUtcDateTimeJsonConverter() = delete;

  // `text` is the JSON string's text, absent when the token is not a string.
  // Not a string: JsonError "Expected an ISO-8601 timestamp string."; blank:
  // "Timestamp is required."; not a date: "Timestamp is not a valid ISO-8601
  // value.". A time with an offset is brought to UTC; one without zone is
  // taken as UTC with its digits unchanged.
  static TovrinUtcTime Read(const std::optional<std::string_view>& text);

  // "yyyy-MM-ddTHH:mm:ss.fffZ": always three fraction digits, cut (not
  // rounded) to milliseconds.
  static std::string Write(TovrinUtcTime time);
};

// "yyyy-MM-ddTHH:mm:ss", then "." and up to seven fraction digits without
// trailing zeros when the fraction is not zero, then "Z".
std::string FormatIsoUtc(TovrinUtcTime time);

// Parses the ISO 8601 forms the mesh reads: "yyyy-MM-dd", optionally
// followed by "T" (or a blank) and "HH:mm", ":ss" and a fraction of any
// length (kept to 100 ns), then optionally "Z" or an offset "+HH:mm",
// "+HHmm" or "+HH". The result is UTC. Nothing when the text is not such a
// date or names an impossible one.
std::optional<TovrinUtcTime> TryParseIsoTime(std::string_view text);

}  // namespace Varnel::Tovrin::Contracts

#endif  // VARNEL_TOVRIN_CONTRACTS_TOVRIN_UTC_TIME_H_
