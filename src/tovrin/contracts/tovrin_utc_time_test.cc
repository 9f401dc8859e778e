/*
 * Checks both written text forms against known times, and checks which inputs the reader accepts
 * or refuses. At builds each expected time straight from chrono calendar values, so the
 * expectations do not depend on the parser under test.
 */
#include "tovrin/contracts/tovrin_utc_time.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Contracts {
namespace {

using namespace std::chrono;
using Shared::Diagnostics::JsonError;

TovrinUtcTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ticks = 0) {
  return time_point_cast<TovrinTicks>(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         TovrinTicks(ticks);
}

// 9,999,999 ticks must print 999 rather than round up into the next second. 10,000 ticks are
// exactly one millisecond.
TEST(TovrinUtcTimeTest, ResultTimeIsCutToMilliseconds) {
  EXPECT_EQ(TovrinUtcDateTimeJsonConverter::Write(At(2025, 1, 2, 12, 0, 0, 9'999'999)), "2025-01-02T12:00:00.999Z");
  EXPECT_EQ(TovrinUtcDateTimeJsonConverter::Write(At(2025, 1, 2, 12, 0, 0)), "2025-01-02T12:00:00.000Z");
  EXPECT_EQ(TovrinUtcDateTimeJsonConverter::Write(At(1999, 12, 31, 23, 59, 59, 10'000)), "1999-12-31T23:59:59.001Z");
}

TEST(TovrinUtcTimeTest, InventoryTimeDropsTrailingZerosAndAWholeSecondsFraction) {
  EXPECT_EQ(FormatIsoUtc(At(2025, 3, 4, 5, 6, 7)), "2025-03-04T05:06:07Z");
  EXPECT_EQ(FormatIsoUtc(At(2025, 3, 4, 5, 6, 7, 5'000'000)), "2025-03-04T05:06:07.5Z");
  EXPECT_EQ(FormatIsoUtc(At(2025, 3, 4, 5, 6, 7, 1'234'567)), "2025-03-04T05:06:07.1234567Z");
}

// Each case names the UTC instant it must read to. "+02:00" moves 12:00 back to 10:00, "-0130"
// moves 00:30 forward to 02:00, and fraction digits past the seventh are cut.
TEST(TovrinUtcTimeTest, ReadBringsOffsetsToUtcAndTakesZonelessDigitsAsUtc) {
  const struct {
    std::string text;
    TovrinUtcTime expected;
  } cases[] = {
      {"2025-01-02T12:00:00Z", At(2025, 1, 2, 12, 0, 0)},
      {"2025-01-02T12:00:00", At(2025, 1, 2, 12, 0, 0)},
      {"2025-01-02T12:00:00.5+02:00", At(2025, 1, 2, 10, 0, 0, 5'000'000)},
      {"2025-01-02T00:30:00-0130", At(2025, 1, 2, 2, 0, 0)},
      {"2025-01-02", At(2025, 1, 2, 0, 0, 0)},
      {"2025-01-02T12:00:00.123456789Z", At(2025, 1, 2, 12, 0, 0, 1'234'567)},
  };
  for (const auto& c : cases) EXPECT_EQ(TovrinUtcDateTimeJsonConverter::Read(c.text), c.expected) << c.text;
}

TEST(TovrinUtcTimeTest, ReadRefusals) {
  const struct {
    std::optional<std::string_view> text;
    std::string message;
  } cases[] = {
      {std::nullopt, "Expected an ISO-8601 timestamp string."},
      {"  ", "Timestamp is required."},
      {"yesterday", "Timestamp is not a valid ISO-8601 value."},
      {"2025-02-30T00:00:00Z", "Timestamp is not a valid ISO-8601 value."},
      {"2025-01-02T24:00:00Z", "Timestamp is not a valid ISO-8601 value."},
      {"2025-01-02T12:00:00Zjunk", "Timestamp is not a valid ISO-8601 value."},
  };
  // A case that reads without throwing counts as a failure. A case that throws must carry exactly
  // the expected message, which also pins which check refused it.
  for (const auto& c : cases) {
    try {
      TovrinUtcDateTimeJsonConverter::Read(c.text);
      ADD_FAILURE() << "read: " << c.text.value_or("(null)");
    } catch (const JsonError& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace Varnel::Tovrin::Contracts
