#pragma once
// Moments in UTC as the log shows them.

#include <chrono>
#include <cstdint>
#include <string>

namespace viduvorori {

// A moment in UTC over the whole range of file times: whole seconds since
// 1970-01-01T00:00:00Z (rounded down) and the nanoseconds into that second. Ordered by time.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;  // 0 to 999'999'999

  // The moment `time` of the system clock.
  static UtcInstant from(std::chrono::sys_time<std::chrono::nanoseconds> time);

  // The moment `span` before this one.
  UtcInstant before(std::chrono::seconds span) const {
    return {seconds - span.count(), nanoseconds};
  }

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// `2025-03-13T10:25:13Z`, `2025-03-13T10:25:13.250Z`, `2025-03-13T10:25:13.123456700Z`: the
// fraction only when not zero, in 3, 6 or 9 digits, as few as show it exactly; a year
// outside 0..9999 with its sign and at least five characters (`-0001`, `+10000`).
void append_debug(std::string& out, const UtcInstant& instant);

}  // namespace viduvorori
