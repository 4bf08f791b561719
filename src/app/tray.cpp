#include "app/tray.hpp"

#include <exception>
#include <utility>

#include "app/tray_actions.hpp"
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
  append_debug(message, TrayError{std::move(cause)});
  return FatalError{std::move(message)};
}

namespace {

// prepare_tray here, create_tray on a thread of its own.
std::future<std::expected<TrayParts, FatalError>> start_tray(
    std::optional<Sender<StopCause>> stops) {
  prepare_tray();
  return std::async(std::launch::async,
                    [stops = std::move(stops)]() mutable -> std::expected<TrayParts, FatalError> {
                      // Whatever escapes the facility stays on this thread.
                      try {
                        return create_tray(std::move(stops));
                      } catch (const std::exception& error) {
                        return std::unexpected(tray_failure(error.what()));
                      } catch (...) {
                        return std::unexpected(tray_failure("unknown failure"));
                      }
                    });
}

}  // namespace

TrayStart::TrayStart(std::optional<Sender<StopCause>> stops)
    : outcome_(start_tray(std::move(stops))) {}

TrayStart::~TrayStart() {
  if (outcome_.valid()) outcome_.wait();  // a tray made meanwhile goes with the future
}

std::expected<TrayParts, FatalError> TrayStart::take() { return outcome_.get(); }

}  // namespace viduvorori
