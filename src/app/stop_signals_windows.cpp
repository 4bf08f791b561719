// The requests to end on Windows that come through the console: Ctrl+C and Ctrl+Break, the
// console window closed, the user logging off, the machine shutting down. The system calls
// the handler on a thread of its own for each of them. (A program with windows hears of the
// end of the session through its windows too: see tray_windows.cpp.)

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "app/stop_signals.hpp"

namespace viduvorori {
namespace {

// What the handler needs, shared with the watcher that is running. The system may call the
// handler until the process is gone, so this is never destroyed. The handlers' waits end
// through flags set under the locks they wait with, not through stop requests: with the
// Windows toolchain's runtime, such a wait now and then never returns.
struct ConsoleWatch {
  std::mutex mutex;
  std::condition_variable released;  // woken as `releases` grows
  const void* owner = nullptr;       // the watcher that is running, if any
  std::optional<Sender<StopCause>> sender;
  std::optional<SendStop<StopCause>> ending;  // for `sender`; requested as that watcher goes
  std::uint64_t releases = 0;                 // how many watchers have gone or been replaced

  // Lets every handler of the running watcher return: those waiting for the end and those
  // waiting to send. Called with `mutex` held.
  void release() {
    if (ending) ending->request();
    ending.reset();
    sender.reset();
    ++releases;
    released.notify_all();
  }
};

ConsoleWatch& console_watch() {
  static auto* const watch = new ConsoleWatch;
  return *watch;
}

std::optional<StopCause> cause_of(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopCause::Interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopCause::SessionEnd;
    default:
      return std::nullopt;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  const auto cause = cause_of(event);
  if (!cause) return FALSE;
  ConsoleWatch& watch = console_watch();
  std::unique_lock lock(watch.mutex);
  // Not watching (any more): the system's own handling, which ends the process.
  if (!watch.sender) return FALSE;
  Sender<StopCause> sender = *watch.sender;
  const SendStop<StopCause> ending = *watch.ending;
  const std::uint64_t releases = watch.releases;
  lock.unlock();
  // Waits while the channel is full, until the watcher goes.
  sender.send(*cause, ending);
  if (*cause == StopCause::Interrupt) return TRUE;
  // The system ends the process as soon as this returns: not before the main task has
  // finished the handling in progress and shut down, which it ends by destroying the watcher.
  lock.lock();
  watch.released.wait(lock, [&] { return watch.releases != releases; });
  return TRUE;
}

class ConsoleStopSignals final : public StopSignals {
 public:
  ConsoleStopSignals() = default;
  ~ConsoleStopSignals() override {
    {
      ConsoleWatch& watch = console_watch();
      std::lock_guard lock(watch.mutex);
      if (watch.owner == this) {
        watch.owner = nullptr;
        watch.release();
      }
    }
    // Only then: the system holds the lock that this takes while a handler runs.
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
  }
  ConsoleStopSignals(const ConsoleStopSignals&) = delete;
  ConsoleStopSignals& operator=(const ConsoleStopSignals&) = delete;

  // Makes this the watcher the handler reports to.
  void take_over(Sender<StopCause> sender) {
    ConsoleWatch& watch = console_watch();
    std::lock_guard lock(watch.mutex);
    // Whoever waits for an earlier watcher waits no longer.
    watch.release();
    watch.owner = this;
    watch.ending.emplace(sender);
    watch.sender = std::move(sender);
  }
};

}  // namespace

std::expected<std::unique_ptr<StopSignals>, IoError> watch_stop_signals(Sender<StopCause> sender) {
  auto watcher = std::make_unique<ConsoleStopSignals>();
  watcher->take_over(std::move(sender));
  // On failure the watcher's destructor lets go of the sender.
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return std::unexpected(IoError::last_os_error());
  }
  return watcher;
}

}  // namespace viduvorori
