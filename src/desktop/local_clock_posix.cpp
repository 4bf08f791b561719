/*
 * Converts a system-clock moment to its local hour and minute using the reentrant localtime_r.
 */
#include <time.h>

#include "desktop/local_clock.hpp"

namespace viduvorori {

ClockTime local_clock_time(std::chrono::system_clock::time_point moment) {
  const time_t seconds = std::chrono::system_clock::to_time_t(moment);
  struct tm local {};
  // A moment localtime_r cannot convert yields a default ClockTime.
  if (localtime_r(&seconds, &local) == nullptr) return ClockTime{};
  return ClockTime{local.tm_hour, local.tm_min};
}

}  // namespace viduvorori
