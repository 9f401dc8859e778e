/*
 * Converts between 100 ns UTC time points and text. Split breaks a time into calendar fields, and
 * DateAndTime prints the date-and-time part that Write and FormatIsoUtc share before each adds its
 * own fraction and "Z". TryParseIsoTime walks the text once with a position cursor, using Digits
 * and Expect for each fixed-width piece. It checks field ranges only after the whole text has been
 * consumed, then shifts by any offset. Read wraps it with the JSON error messages.
 */
#include "tovrin/contracts/tovrin_utc_time.h"

#include <fmt/format.h>

#include "shared/configuration/case_insensitive.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Contracts {
namespace {

using Shared::Diagnostics::JsonError;
namespace chrono = std::chrono;

struct Fields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  std::int64_t ticks = 0;  // fraction of the second in 100 ns
};

// Floors to the day rather than truncating, so in_day stays between zero and one day of ticks even
// before 1970. For example, 12:00:00.9999999 gives in_day 432,009,999,999, ticks 9,999,999, and
// then 43,200 s, that is 12 h 0 min 0 s.
Fields Split(TovrinUtcTime time) {
  const auto day_point = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date{chrono::sys_days(day_point)};
  std::int64_t in_day = (time - day_point).count();
  Fields fields;
  fields.year = static_cast<int>(date.year());
  fields.month = static_cast<unsigned>(date.month());
  fields.day = static_cast<unsigned>(date.day());
  fields.ticks = in_day % 10'000'000;
  in_day /= 10'000'000;
  fields.seconds = in_day % 60;
  fields.minutes = (in_day / 60) % 60;
  fields.hours = in_day / 3600;
  return fields;
}

std::string DateAndTime(const Fields& f) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hours, f.minutes, f.seconds);
}

// Reads exactly `count` ASCII digits at `pos`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, std::int64_t& value) {
  // Fails without moving pos when the text is too short or a character is not a digit. value may
  // then hold partial digits, which every caller discards by returning nothing.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

TovrinUtcTime TovrinUtcNow() { return chrono::time_point_cast<TovrinTicks>(chrono::system_clock::now()); }

std::optional<TovrinUtcTime> TryParseIsoTime(std::string_view text) {
  text = Shared::Configuration::TrimBlanks(text);
  std::size_t pos = 0;
  std::int64_t year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, ticks = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  // The time part is optional: "2025-01-02" stops here and means midnight. Seconds and the
  // fraction are optional in turn.
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
    ++pos;
    if (!Digits(text, pos, 2, hours) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minutes)) return std::nullopt;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, seconds)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        // Any number of fraction digits is accepted, but only the first seven are kept, cut and
        // not rounded. ".123456789" gives 1,234,567 ticks, while ".5" gives 5, which the loop
        // below scales to 5,000,000.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (digits < 7) ticks = ticks * 10 + (text[pos] - '0');
          ++digits;
          ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 7; ++i) ticks *= 10;
      }
    }
  }
  std::int64_t offset_minutes = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z' || text[pos] == 'z') {
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const std::int64_t sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      std::int64_t offset_hours = 0, offset_rest = 0;
      if (!Digits(text, pos, 2, offset_hours)) return std::nullopt;
      // Bare offset hours are allowed only at the end of the text; otherwise two more digits must
      // follow, with or without a colon, so "-0130" gives -90 minutes.
      if (pos < text.size()) {
        if (text[pos] == ':') ++pos;
        if (!Digits(text, pos, 2, offset_rest)) return std::nullopt;
      }
      if (offset_hours > 14 || offset_rest > 59) return std::nullopt;
      offset_minutes = sign * (offset_hours * 60 + offset_rest);
    }
  }
  // Range checks come only after the whole text matched, so both trailing text such as "Zjunk" and
  // an hour of 24 are refused.
  if (pos != text.size()) return std::nullopt;
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  const chrono::year_month_day date{chrono::year(static_cast<int>(year)), chrono::month(static_cast<unsigned>(month)),
                                    chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as February 30 but accepts year 0, hence the separate year check.
  if (!date.ok() || year < 1) return std::nullopt;
  const TovrinUtcTime local_digits = chrono::time_point_cast<TovrinTicks>(chrono::sys_days(date)) +
                                     chrono::hours(hours) + chrono::minutes(minutes) + chrono::seconds(seconds) +
                                     TovrinTicks(ticks);
  // Subtracting the offset brings the local digits to UTC: 00:30 at -01:30 becomes 00:30 plus 90
  // min, which is 02:00 UTC.
  return local_digits - chrono::minutes(offset_minutes);
}

TovrinUtcTime TovrinUtcDateTimeJsonConverter::Read(const std::optional<std::string_view>& text) {
  // Checked in this order so that a non-string, a blank string and a malformed one each get their
  // own message.
  if (!text) throw JsonError("Expected an ISO-8601 timestamp string.");
  if (Shared::Configuration::IsBlank(*text)) throw JsonError("Timestamp is required.");
  std::optional<TovrinUtcTime> time = TryParseIsoTime(*text);
  if (!time) throw JsonError("Timestamp is not a valid ISO-8601 value.");
  return *time;
}

std::string TovrinUtcDateTimeJsonConverter::Write(TovrinUtcTime time) {
  const Fields fields = Split(time);
  // ticks / 10'000 cuts the fraction to milliseconds, so 9,999,999 ticks print as 999.
  return fmt::format("{}.{:03}Z", DateAndTime(fields), fields.ticks / 10'000);
}

std::string FormatIsoUtc(TovrinUtcTime time) {
  const Fields fields = Split(time);
  std::string text = DateAndTime(fields);
  // A whole-second time gets no fraction at all. Otherwise the seven-digit fraction loses its
  // trailing zeros, so 5,000,000 ticks become "5".
  if (fields.ticks != 0) {
    std::string fraction = fmt::format("{:07}", fields.ticks);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

}  // namespace Varnel::Tovrin::Contracts
