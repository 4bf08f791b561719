#pragma once
// The tray icon: "W7Z Korvani" with one menu entry, "Korvani beenden", which sends `Quit`
// to the main task.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/stop_signals.hpp"
#include "check/check.hpp"
#include "support/channel.hpp"
#include "support/fatal.hpp"

namespace viduvorori {

enum class TrayMessage { Quit };

// "Quit".
void append_debug(std::string& out, TrayMessage message);

// What the icon shows.
struct TrayStatus {
  bool warning = false;
  std::string tooltip;  // UTF-8, at most 127 UTF-16 units

  friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

// The tooltip's first line, and all of it while nothing is wrong.
inline constexpr const char* kTrayTitle = "W7Z Korvani";
// The longest tooltip the system shows (NOTIFYICONDATAW's szTip, without its NUL).
inline constexpr std::size_t kTooltipUtf16Units = 127;

// How urgent a notification is: critical ones stay until the user closes them, where the
// desktop allows.
enum class NotificationUrgency { Normal, Critical };

// A desktop notification from the icon (UTF-8 texts).
struct TrayNotification {
  std::string title;
  std::string text;
  NotificationUrgency urgency = NotificationUrgency::Normal;
  friend bool operator==(const TrayNotification&, const TrayNotification&) = default;
};

// Told on the tray's window thread whether the system took a notification, or why not.
using NotificationDone = std::function<void(const std::expected<void, std::string>&)>;

// The icon while it is shown. Destroying it removes the icon and ends the tray's threads
// (the window thread and the action thread). Release the quit receiver first: an action that
// waits to hand over `Quit` ends only once the receiver is gone.
class Tray {
 public:
  virtual ~Tray() = default;

  // Shows `notification` from the icon: hands it to the window thread and returns at once,
  // from any thread. `done` is told how it went (on the calling thread when the window thread
  // cannot take it). What was handed over before the tray is destroyed is shown before the
  // icon goes; waiting for the system's answer takes a few seconds at most.
  virtual void notify(TrayNotification notification, NotificationDone done) = 0;

  // Shows `status`: the normal or the warning icon, and the tooltip. Hands it to the window
  // thread and returns at once; the last status handed over is the one shown.
  virtual void show_status(TrayStatus status) = 0;
};

struct TrayParts {
  std::unique_ptr<Tray> tray;
  Receiver<TrayMessage> quit_receiver;  // capacity 1
};

// Shows the icon. No display, no icon resource, or no menu entry is fatal. When the tray
// learns that the program must end without its menu (the display connection lost on Linux,
// the user's session ending on Windows) it says so through `stops`; the tray's own thread
// never ends the process.
std::expected<TrayParts, FatalError> create_tray(std::optional<Sender<StopCause>> stops = {});

// Like create_tray, with another of the program's icon resources (looked up without regard
// to case). A name that is not among them fails with "Error setting icon from resource".
std::expected<TrayParts, FatalError> create_tray_with_icon(
    std::string_view icon_resource, std::optional<Sender<StopCause>> stops = {});

// Looks for a tray host without showing anything (for --check): on Linux a
// StatusNotifierWatcher on the session bus or an XEmbed system tray on the display; nullopt
// where there is nothing to look for (the Windows taskbar is always there).
std::optional<TrayHostFinding> probe_tray_host();

}  // namespace viduvorori
