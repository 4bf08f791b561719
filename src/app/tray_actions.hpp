#pragma once
// What both tray facilities share (inside the app module): their error and the thread that
// runs the menu entry's action.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/tray.hpp"
#include "support/channel.hpp"
#include "support/fatal.hpp"

namespace viduvorori {

// The fatal error of a tray facility that failed: "Failed creating the tray icon: "
// followed by `TrayError { cause: ".." }`.
FatalError tray_failure(std::string cause);

// Runs the menu entry's actions one at a time: each hands `Quit` to the quit channel,
// waiting while it is full. Once the receiver is gone a `Quit` is dropped; destroying the
// object ends a hand-over that waits and drops the actions not yet begun.
class ActionThread {
 public:
  explicit ActionThread(Sender<TrayMessage> sender)
      : hand_over_stop_(sender),
        thread_([this, sender = std::move(sender)]() mutable { run(sender); }) {}

  // Both waits of the thread end through flags that this sets under their locks: the idle wait
  // through `ending_`, a waiting hand-over through `hand_over_stop_`.
  ~ActionThread() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    hand_over_stop_.request();
    thread_.join();
  }
  ActionThread(const ActionThread&) = delete;
  ActionThread& operator=(const ActionThread&) = delete;

  // Queues one action; called on the window thread.
  void post_quit() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    wake_.notify_one();
  }

 private:
  void run(Sender<TrayMessage>& sender) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_ > 0 || ending_; });
        if (ending_) return;
        --pending_;
      }
      // False when the receiver is gone (the program is shutting down): nothing to tell.
      sender.send(TrayMessage::Quit, hand_over_stop_);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int pending_ = 0;
  bool ending_ = false;
  const SendStop<TrayMessage> hand_over_stop_;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace viduvorori
