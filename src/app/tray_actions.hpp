#pragma once
// What both tray facilities share (inside the app module): their error and the thread that
// runs the menu entry's action.

#include <condition_variable>
#include <mutex>
#include <stop_token>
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
      : thread_([this, sender = std::move(sender)](std::stop_token stop) mutable {
          run(stop, sender);
        }) {}

  // The idle thread is woken through its own flag, not through a stop request: with the
  // Windows toolchain's runtime, ending a wait on a stop request now and then never returns.
  ~ActionThread() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    // Then the thread's destructor asks a waiting hand-over to stop, and joins.
  }

  // Queues one action; called on the window thread.
  void post_quit() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop, Sender<TrayMessage>& sender) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_ > 0 || ending_; });
        if (ending_) return;
        --pending_;
      }
      // False when the receiver is gone (the program is shutting down): nothing to tell.
      sender.send(TrayMessage::Quit, stop);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int pending_ = 0;
  bool ending_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace viduvorori
