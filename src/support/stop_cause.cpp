/*
 * Names each StopCause twice: as the log's text through a switch, and as its enumerator's name for
 * the debug form through a table.
 */
#include "support/stop_cause.hpp"

namespace viduvorori {

std::string_view stop_cause_text(StopCause cause) {
  switch (cause) {
    case StopCause::Terminate:
      return "SIGTERM";
    case StopCause::Interrupt:
      return "SIGINT";
    case StopCause::Hangup:
      return "SIGHUP";
    case StopCause::SessionEnd:
      return "end of the session";
    case StopCause::DisplayLost:
      return "display connection lost";
  }
  return "?";
}

void append_debug(std::string& out, StopCause cause) {
  // Kept in the enum's declaration order, because the cause's underlying value is the index:
  // Hangup (2) picks "Hangup".
  static constexpr std::string_view kNames[] = {"Terminate", "Interrupt", "Hangup", "SessionEnd",
                                                "DisplayLost"};
  out += kNames[static_cast<std::size_t>(cause)];
}

}  // namespace viduvorori
