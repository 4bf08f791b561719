#pragma once
// The requests to end the program that do not come from the tray's menu: the signals a
// session's end or a service manager sends (stop_signals_<os>.cpp), the end of the user's
// session, and the display going away under the tray. Each acts like "Korvani beenden": the
// handling in progress finishes, no new file is taken, and the program ends normally.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/channel.hpp"
#include "support/stop_cause.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// Watches for the operating system's requests to end while it exists, sending each to the
// channel it was given. Destroying it stops watching; on Linux the signals stay blocked, so
// one that comes during the shutdown is not fatal either. On Windows the system ends the
// process once a console's close, logoff or shutdown event has been answered: the answer
// waits until this object is destroyed, which the main task does last.
class StopSignals {
 public:
  virtual ~StopSignals() = default;
};

// Starts watching. Call it on the main thread before any other thread is started: on Linux
// the signals are blocked there and every later thread inherits that (the print program
// gets a clean mask of its own).
std::expected<std::unique_ptr<StopSignals>, IoError> watch_stop_signals(Sender<StopCause> sender);

}  // namespace viduvorori
