/*
 * Gives tray messages and tray errors a debug form, and builds the fatal error a failed tray
 * facility returns: a fixed prefix, then the cause wrapped in a TrayError record.
 */
#include "desktop/tray.hpp"

#include "desktop/tray_actions.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

// What the tray facility reports when it fails.
struct TrayError {
  std::string cause;
};

void append_debug(std::string& out, const TrayError& error) {
  DebugRecord(out, "TrayError").field("cause", error.cause).finish();
}

}  // namespace

void append_debug(std::string& out, TrayMessage message) {
  switch (message) {
    case TrayMessage::Quit:
      out += "Quit";
      break;
  }
}

FatalError tray_failure(std::string cause) {
  std::string message = "Failed creating the tray icon: ";
  // The cause is moved into the record, whose debug form is appended after the prefix.
  append_debug(message, TrayError{std::move(cause)});
  return FatalError{std::move(message)};
}

}  // namespace viduvorori
