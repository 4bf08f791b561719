#pragma once
// Why the program is asked to end without the tray's menu: a signal, the end of the user's
// session, the display going away under the tray. Each acts like "Korvani beenden".

#include <string>
#include <string_view>

namespace viduvorori {

enum class StopCause {
  Terminate,    // SIGTERM (logout, `systemctl stop`, `kill`)
  Interrupt,    // SIGINT (Ctrl+C), or the console's Ctrl+C / Ctrl+Break on Windows
  Hangup,       // SIGHUP (the terminal or session went away)
  SessionEnd,   // Windows: the user logs off or the machine shuts down
  DisplayLost,  // the tray's connection to the display broke
};

// The cause as the log names it: "SIGTERM", "SIGINT", "SIGHUP", "end of the session",
// "display connection lost".
std::string_view stop_cause_text(StopCause cause);

// `Terminate`, `SessionEnd`, ...
void append_debug(std::string& out, StopCause cause);

}  // namespace viduvorori
