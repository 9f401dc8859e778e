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

std::optional<std::chrono::sys_seconds> Build(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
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
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Reader r(text);
    if (r.SkipWord() && r.Literal(", ") && r.Number(2, 2, day) && r.Literal(" ") && r.Month(month) &&
        r.Literal(" ") && r.Number(4, 4, year) && r.Literal(" ") && r.Time(h, m, s) && r.Literal(" GMT") &&
        r.AtEnd()) {
      return Build(year, month, day, h, m, s);
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Reader r(text);
    if (r.SkipWord() && r.Literal(", ") && r.Number(2, 2, day) && r.Literal("-") && r.Month(month) &&
        r.Literal("-") && r.Number(2, 2, year) && r.Literal(" ") && r.Time(h, m, s) && r.Literal(" GMT") &&
        r.AtEnd()) {
      // Two-digit years: 70-99 are 1970-1999, 00-69 are 2000-2069.
      year += year < 70 ? 2000 : 1900;
      return Build(year, month, day, h, m, s);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    Reader r(text);
    if (r.SkipWord() && r.Spaces() && r.Month(month) && r.Spaces() && r.Number(1, 2, day) && r.Spaces() &&
        r.Time(h, m, s) && r.Spaces() && r.Number(4, 4, year) && r.AtEnd()) {
      return Build(year, month, day, h, m, s);
    }
  }
  return std::nullopt;
}

}  // namespace Varnel::Agent::Sync
