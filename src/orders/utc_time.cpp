#include "orders/utc_time.hpp"

#include <fmt/format.h>

#include <iterator>

namespace viduvorori {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of the day `days` after 1970-01-01. std::chrono's
// year_month_day stops at year 32767; file times go further, so this works on int64
// (H. Hinnant's days-to-civil algorithm).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March = 0
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Division rounded down and its non-negative remainder. Multiplying the quotient back would
// overflow at the ends of the 64-bit range, so the remainder is taken from `%` directly.
struct FloorDivision {
  std::int64_t quotient;
  std::int64_t remainder;  // 0 to divisor - 1
};

FloorDivision floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t remainder = value % divisor;
  if (remainder < 0) return {value / divisor - 1, remainder + divisor};
  return {value / divisor, remainder};
}

}  // namespace

UtcInstant UtcInstant::from(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  const auto [seconds, nanos] = floor_div(time.time_since_epoch().count(), 1'000'000'000);
  return {seconds, static_cast<std::int32_t>(nanos)};
}

void append_debug(std::string& out, const UtcInstant& instant) {
  const auto [days, second_of_day] = floor_div(instant.seconds, 86400);
  const CivilDate date = civil_from_days(days);
  auto it = std::back_inserter(out);
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(it, "{:04}", date.year);
  } else {
    fmt::format_to(it, "{:+05}", date.year);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                 second_of_day / 60 % 60, second_of_day % 60);
  const std::int32_t nanos = instant.nanoseconds;
  if (nanos == 0) {
    // no fraction
  } else if (nanos % 1'000'000 == 0) {
    fmt::format_to(it, ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(it, ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(it, ".{:09}", nanos);
  }
  out += 'Z';
}

}  // namespace viduvorori
