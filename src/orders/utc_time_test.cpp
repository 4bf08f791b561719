/*
 * Checks UtcInstant against the calendar of std::chrono: the debug text of chosen moments, the
 * split of system time into whole seconds and a nonnegative fraction, subtraction by before, and
 * ordering. Expected seconds come from seconds_at, not from hand-counted numbers. The formatter
 * and std::chrono's calendar therefore have to agree, including on leap days, year 0 and negative
 * years.
 */
#include "orders/utc_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono;

// Seconds since 1970 of a date and time of day, by std::chrono's calendar.
std::int64_t seconds_at(year_month_day date, hours h = hours(0), minutes m = minutes(0),
                        std::chrono::seconds s = std::chrono::seconds(0)) {
  // All arguments are whole seconds, so dividing the sum by one second gives an exact integer
  // count. For example, 1970y/January/2 at 1h gives 86'400 + 3'600 = 90'000.
  return (sys_days(date).time_since_epoch() + h + m + s) / std::chrono::seconds(1);
}

struct FormatCase {
  UtcInstant instant;
  std::string text;
};

// The fraction rows check the width rule: 250'000'000 gives .250 and 1'000'000 gives .001 (3
// digits), 123'456'000 and 1'000 need 6 digits, and 123'456'700 and 1 need all 9. The leap rows
// pair 2024 and 2000 (both leap years) with 1900 (not a leap year).
TEST(UtcInstant, DebugForm) {
  const std::int64_t example = seconds_at(2025y / March / 13, 10h, 25min, 13s);
  const FormatCase cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{example, 0}, "2025-03-13T10:25:13Z"},
      {{example, 250'000'000}, "2025-03-13T10:25:13.250Z"},
      {{example, 1'000'000}, "2025-03-13T10:25:13.001Z"},
      {{example, 123'456'000}, "2025-03-13T10:25:13.123456Z"},
      {{example, 1'000}, "2025-03-13T10:25:13.000001Z"},
      {{example, 123'456'700}, "2025-03-13T10:25:13.123456700Z"},
      {{example, 1}, "2025-03-13T10:25:13.000000001Z"},
      {{example, 999'999'999}, "2025-03-13T10:25:13.999999999Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{seconds_at(2024y / February / 29, 23h, 59min, 59s), 0}, "2024-02-29T23:59:59Z"},
      {{seconds_at(2000y / February / 29), 0}, "2000-02-29T00:00:00Z"},
      {{seconds_at(1900y / March / 1), 0}, "1900-03-01T00:00:00Z"},
      {{seconds_at(1889y / February / 4, 3h, 56min, 58s), 0}, "1889-02-04T03:56:58Z"},
      {{seconds_at(2262y / April / 11, 23h, 47min, 16s), 854'775'807},
       "2262-04-11T23:47:16.854775807Z"},
      // years outside 0..9999 carry their sign and at least five characters
      {{seconds_at(year(0) / January / 1), 0}, "0000-01-01T00:00:00Z"},
      {{seconds_at(year(0) / January / 1) - 1, 0}, "-0001-12-31T23:59:59Z"},
      {{seconds_at(year(-12) / June / 30), 0}, "-0012-06-30T00:00:00Z"},
      {{seconds_at(year(-12345) / March / 1), 0}, "-12345-03-01T00:00:00Z"},
      {{seconds_at(year(9999) / December / 31, 23h, 59min, 59s), 0}, "9999-12-31T23:59:59Z"},
      {{seconds_at(year(10000) / January / 1), 0}, "+10000-01-01T00:00:00Z"},
      {{seconds_at(year(32767) / December / 31), 7'000}, "+32767-12-31T00:00:00.000007Z"},
      // the ends of the 64-bit range of seconds
      {{std::numeric_limits<std::int64_t>::max(), 0}, "+292277026596-12-04T15:30:07Z"},
      {{std::numeric_limits<std::int64_t>::min(), 0}, "-292277022657-01-27T08:29:52Z"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The array has no names, so the index in the message identifies the failing row.
    EXPECT_EQ(debug_form(cases[i].instant), cases[i].text) << "case " << i;
  }
}

TEST(UtcInstant, FromSystemTimeRoundsSecondsDown) {
  using SystemTime = sys_time<nanoseconds>;
  EXPECT_EQ(UtcInstant::from(SystemTime(nanoseconds(0))), (UtcInstant{0, 0}));
  EXPECT_EQ(UtcInstant::from(SystemTime(nanoseconds(1'500'000'000))), (UtcInstant{1, 500'000'000}));
  // Seconds are rounded toward negative infinity, so one nanosecond before the epoch is second -1
  // plus 999'999'999 ns, and nanoseconds stays within 0..999'999'999.
  EXPECT_EQ(UtcInstant::from(SystemTime(nanoseconds(-1))), (UtcInstant{-1, 999'999'999}));
  EXPECT_EQ(UtcInstant::from(SystemTime(nanoseconds(-1'000'000'000))), (UtcInstant{-1, 0}));
  // The smallest 64-bit nanosecond count, -9'223'372'036'854'775'808, floors to second
  // -9'223'372'037 with 1'000'000'000 - 854'775'808 = 145'224'192 ns left over.
  EXPECT_EQ(UtcInstant::from(SystemTime::min()), (UtcInstant{-9'223'372'037, 145'224'192}));
  // The largest count splits into 9'223'372'036 s and 854'775'807 ns, which is the 2262-04-11
  // moment in the DebugForm table.
  EXPECT_EQ(UtcInstant::from(SystemTime::max()), (UtcInstant{9'223'372'036, 854'775'807}));
}

TEST(UtcInstant, BeforeKeepsTheFractionAcrossTheEpoch) {
  EXPECT_EQ((UtcInstant{10, 5}.before(3s)), (UtcInstant{7, 5}));
  // before changes only seconds, so 250 ns after the epoch minus one second is second -1 with the
  // same 250 ns.
  EXPECT_EQ((UtcInstant{0, 250}.before(1s)), (UtcInstant{-1, 250}));
  EXPECT_EQ((UtcInstant{42, 999'999'999}.before(0s)), (UtcInstant{42, 999'999'999}));
  // A span of 4'294'967'295 seconds is subtracted from the 64-bit seconds field, landing in 1833
  // with the fraction untouched.
  EXPECT_EQ(debug_form(UtcInstant{0, 250'000'000}.before(4'294'967'295s)),
            "1833-11-24T17:31:45.250Z");
}

TEST(UtcInstant, OrdersByTime) {
  // The defaulted comparison looks at seconds first and then nanoseconds. This matches time order
  // because nanoseconds is kept nonnegative: -1 s + 999'999'999 ns still comes before 0.
  EXPECT_LT((UtcInstant{-1, 999'999'999}), (UtcInstant{0, 0}));
  EXPECT_LT((UtcInstant{5, 1}), (UtcInstant{5, 2}));
  EXPECT_LT((UtcInstant{4, 999'999'999}), (UtcInstant{5, 0}));
  EXPECT_EQ((UtcInstant{5, 7}), (UtcInstant{5, 7}));
}

}  // namespace
}  // namespace viduvorori
