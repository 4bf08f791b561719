#pragma once
// The local wall clock (local_clock_<os>.cpp).

#include <chrono>

#include "desktop/tray_status.hpp"

namespace viduvorori {

// Hour and minute of `moment` in the system's local time zone.
ClockTime local_clock_time(std::chrono::system_clock::time_point moment);

}  // namespace viduvorori
