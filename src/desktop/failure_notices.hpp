#pragma once
// Telling the staff when a label did not come out: a desktop notification from the tray icon
// for every handling that failed, in German, without more patient data than the staff need
// to act. The rules against a flood of them live here; the tray shows them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/tray.hpp"
#include "gdt/claimed_file.hpp"
#include "orders/orders.hpp"
#include "support/stoppable_thread.hpp"

namespace viduvorori {

// A failure of a handling that the staff must hear of is the report of the order that fell
// short (its `shortfall` set), or of the file that did (Unreadable, Undeletable). Its texts for
// the staff, one for each way of falling short, are all here.

// The notification of one failure, titled "W7Z Korvani": what went wrong in plain words, the
// patient number and family name where known, the sample number where one was issued, and
// what the staff can do; for a file that could not be read, the name of `file` when given.
// Critical, but for a print program that failed or still ran, and a file that could not be
// deleted.
TrayNotification failure_notification(const OrderReport& failure,
                                      const std::filesystem::path& file = {});

// The tray's line for a failure at `when` (the local time, "10:40"). It names the patient by
// number alone: never a given name, a birthday or the token.
std::string failure_status_line(const OrderReport& failure, std::string_view when);

// The one notification for `count` failures held back: critical when one of them was.
TrayNotification summary_notification(int count, bool critical);

// Which failures are shown, and when. The same file failing again unchanged (its retries) is
// shown once in `quiet`; a new file under the same name is a new order. Of the failures within
// `window` of the first shown, `singles` are shown one by one and the rest in one summary
// once the window has passed. The caller gives the time; nothing here waits.
class FailureNotices {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    Clock::duration quiet = std::chrono::minutes(10);
    Clock::duration window = std::chrono::minutes(1);
    int singles = 3;
  };

  FailureNotices() : FailureNotices(Limits{}) {}
  explicit FailureNotices(Limits limits) : limits_(limits) {}

  // The notifications to show now for the failures of one handling of the file at `path`:
  // `identity` is that file after the handling (nullopt when it is gone). A summary that
  // became due comes first.
  std::vector<TrayNotification> handled(const std::filesystem::path& path,
                                        const std::optional<FileIdentity>& identity,
                                        const std::vector<OrderReport>& failures,
                                        Clock::time_point now);

  // When the failures held back are due as one summary; nullopt while none are held.
  std::optional<Clock::time_point> summary_due() const;

  // The summary of the failures held back, when it is due at `now`.
  std::optional<TrayNotification> take_due_summary(Clock::time_point now);

  // The summary of the failures held back, due or not (at the end of the program).
  std::optional<TrayNotification> take_summary();

 private:
  struct Shown {
    FileIdentity identity;
    Clock::time_point at;
  };

  Limits limits_;
  std::map<std::filesystem::path, Shown> shown_;  // the files notified within `quiet`
  std::optional<Clock::time_point> window_start_;
  int shown_in_window_ = 0;
  int held_ = 0;
  bool held_critical_ = false;
};

// Shows the failures of handlings by the rules of FailureNotices: those due at once as the
// main task reports them, and the summary when its window has passed, from a thread of its
// own that only waits for that moment. Destroying it shows a summary still held back, so
// destroy it before the tray.
class FailureNotifier {
 public:
  // Shows one notification; must return at once (Tray::notify does). Called with a lock held.
  using Show = std::function<void(TrayNotification)>;

  explicit FailureNotifier(Show show, FailureNotices notices = {});
  FailureNotifier(const FailureNotifier&) = delete;
  FailureNotifier& operator=(const FailureNotifier&) = delete;
  ~FailureNotifier();

  // Reports the failures of one handling (see FailureNotices::handled); returns at once.
  void report(const std::filesystem::path& path, const std::optional<FileIdentity>& identity,
              const std::vector<OrderReport>& failures);

 private:
  void run();

  Show show_;
  FailureNotices notices_;  // under thread_'s lock
  StoppableThread thread_;  // last: it uses the members above
};

}  // namespace viduvorori
