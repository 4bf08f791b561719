#pragma once
// The tray icon: "W7Z Korvani" with the menu entry "Korvani beenden", which sends `Quit` to
// the main task, and, once offered, "Etikett erneut drucken" with the labels to print again,
// whose entries send a ReprintRequest.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "support/channel.hpp"
#include "support/fatal.hpp"
#include "support/stop_cause.hpp"

namespace viduvorori {

enum class TrayMessage { Quit };

// "Quit".
void append_debug(std::string& out, TrayMessage message);

// A label the menu offers to print again.
struct ReprintEntry {
  std::string text;       // the entry as shown (UTF-8)
  std::string sample_id;  // handed back when it is chosen
  friend bool operator==(const ReprintEntry&, const ReprintEntry&) = default;
};

// The user chose a label to print again.
struct ReprintRequest {
  std::string sample_id;
  friend bool operator==(const ReprintRequest&, const ReprintRequest&) = default;
};

// The menu entry that holds the labels to print again.
inline constexpr const char* kReprintLabel = "Etikett erneut drucken";
// How many chosen labels wait for the main task before a further choice waits in the tray.
inline constexpr std::size_t kReprintsWaiting = 4;

// What the icon shows.
struct TrayStatus {
  bool warning = false;
  std::string tooltip;  // UTF-8, at most 127 UTF-16 units

  friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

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

  // Shows "Etikett erneut drucken" above "Korvani beenden" (which stays last, after a
  // separator), with `entries` as its submenu in the order given; without entries it is shown
  // greyed out. Not shown before the first call. Hands the entries to the window thread and
  // returns at once; the last ones handed over are the ones shown.
  virtual void offer_reprints(std::vector<ReprintEntry> entries) = 0;
};

struct TrayParts {
  std::unique_ptr<Tray> tray;
  Receiver<TrayMessage> quit_receiver;        // capacity 1
  Receiver<ReprintRequest> reprint_receiver;  // what the reprint entries ask for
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
