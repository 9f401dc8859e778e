#include "agent/sync/http_date.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace Varnel::Agent::Sync {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view expected) {
    if (text_.substr(0, expected.size()) != expected) return false;
    text_.remove_prefix(expected.size());
    return true;
  }
  bool Number(int digits_min, int digits_max, int& value) {
    int count = 0;
    value = 0;
    while (count < digits_max && !text_.empty() && std::isdigit(static_cast<unsigned char>(text_.front()))) {
      value = value * 10 + (text_.front() - '0');
      text_.remove_prefix(1);
      ++count;
    }
    return count >= digits_min;
  }
  bool Month(int& month) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (Literal(kMonths[i])) {
        month = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool SkipWord() {  // a day name of any length, up to the next separator
    std::size_t n = 0;
    while (n < text_.size() && std::isalpha(static_cast<unsigned char>(text_[n]))) ++n;
    text_.remove_prefix(n);
    return n > 0;
  }
  bool Spaces() {
    std::size_t n = 0;
    while (n < text_.size() && text_[n] == ' ') ++n;
    text_.remove_prefix(n);
    return n > 0;
  }
  bool Time(int& h, int& m, int& s) {
    return Number(2, 2, h) && Literal(":") && Number(2, 2, m) && Literal(":") && Number(2, 2, s);
  }
  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// The years the system clock holds whole (its nanosecond count ends in 1677
// and 2262); a date outside is refused, not carried to the next conversion.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

// The fields of a date as read, before they are checked.
struct Fields {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
};

enum class Range { kInside, kBefore, kAfter };

Range RangeOf(const Fields& f) {
  if (f.year < kFirstYear) return Range::kBefore;
  if (f.year > kLastYear) return Range::kAfter;
  return Range::kInside;
}

// The instant of fields inside the clock's range; nothing for an impossible
// date or time of day.
std::optional<std::chrono::sys_seconds> Build(const Fields& f) {
  using namespace std::chrono;
  if (RangeOf(f) != Range::kInside) return std::nullopt;
  if (f.h > 23 || f.m > 59 || f.s > 60) return std::nullopt;
  year_month_day date{std::chrono::year(f.year), std::chrono::month(static_cast<unsigned>(f.month)),
                      std::chrono::day(static_cast<unsigned>(f.day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(f.h) + minutes(f.m) + seconds(f.s);
}

// The fields of the three forms; nothing when the text is none of them.
std::optional<Fields> ReadFields(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  Fields f;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Reader r(text);
    if (r.SkipWord() && r.Literal(", ") && r.Number(2, 2, f.day) && r.Literal(" ") && r.Month(f.month) &&
        r.Literal(" ") && r.Number(4, 4, f.year) && r.Literal(" ") && r.Time(f.h, f.m, f.s) && r.Literal(" GMT") &&
        r.AtEnd()) {
      return f;
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Reader r(text);
    if (r.SkipWord() && r.Literal(", ") && r.Number(2, 2, f.day) && r.Literal("-") && r.Month(f.month) &&
        r.Literal("-") && r.Number(2, 2, f.year) && r.Literal(" ") && r.Time(f.h, f.m, f.s) && r.Literal(" GMT") &&
        r.AtEnd()) {
      // Two-digit years: 70-99 are 1970-1999, 00-69 are 2000-2069.
      f.year += f.year < 70 ? 2000 : 1900;
      return f;
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    Reader r(text);
    if (r.SkipWord() && r.Spaces() && r.Month(f.month) && r.Spaces() && r.Number(1, 2, f.day) && r.Spaces() &&
        r.Time(f.h, f.m, f.s) && r.Spaces() && r.Number(4, 4, f.year) && r.AtEnd()) {
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string HttpDate::FormatSeconds(std::chrono::sys_seconds seconds_point) {
  using namespace std::chrono;
  auto day_point = floor<days>(seconds_point);
  year_month_day date{day_point};
  hh_mm_ss clock{seconds_point - day_point};
  weekday day_of_week{day_point};
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                             std::string(kDays[day_of_week.c_encoding()]).c_str(),
                             static_cast<unsigned>(date.day()),
                             std::string(kMonths[static_cast<unsigned>(date.month()) - 1]).c_str(),
                             static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                             static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::chrono::sys_seconds> HttpDate::Parse(std::string_view text) {
  const std::optional<Fields> fields = ReadFields(text);
  return fields ? Build(*fields) : std::nullopt;
}

std::optional<std::chrono::sys_seconds> HttpDate::ParseNoLaterThan(std::string_view text,
                                                                   std::chrono::sys_seconds latest) {
  const std::optional<Fields> fields = ReadFields(text);
  if (!fields) return std::nullopt;
  // A year past the clock's range is later than any `latest`.
  if (RangeOf(*fields) == Range::kAfter) return latest;
  const std::optional<std::chrono::sys_seconds> time = Build(*fields);
  if (time && *time > latest) return latest;
  return time;
}

}  // namespace Varnel::Agent::Sync
