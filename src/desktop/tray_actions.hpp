#pragma once
// What both tray facilities share (inside the app module): their error and the thread that
// runs the menu entry's action.

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "desktop/tray.hpp"
#include "support/channel.hpp"
#include "support/fatal.hpp"
#include "support/stoppable_thread.hpp"

namespace viduvorori {

// The fatal error of a tray facility that failed: "Failed creating the tray icon: "
// followed by `TrayError { cause: ".." }`.
FatalError tray_failure(std::string cause);

// Runs the menu entries' actions one at a time: each hands `Quit` to the quit channel, or a
// label to print again to the reprint channel, waiting while it is full; a `Quit` goes before
// the reprints that wait. Once a receiver is gone what is meant for it is dropped; destroying
// the object ends a hand-over that waits and drops the actions not yet begun.
class ActionThread {
 public:
  explicit ActionThread(Sender<TrayMessage> sender,
                        std::optional<Sender<ReprintRequest>> reprints = std::nullopt)
      : hand_over_stop_(sender),
        reprints_(std::move(reprints)),
        thread_([this, sender = std::move(sender)]() mutable { run(sender); }) {}

  // Ends both waits of the thread: the idle one through the thread's stop flag, a waiting
  // hand-over through `hand_over_stop_`.
  ~ActionThread() {
    thread_.request_stop();
    hand_over_stop_.request();
    if (reprint_stop_) reprint_stop_->request();
    thread_.join();
  }
  ActionThread(const ActionThread&) = delete;
  ActionThread& operator=(const ActionThread&) = delete;

  // Queues one action; called on the window thread.
  void post_quit() {
    {
      auto lock = thread_.lock();
      ++pending_;
    }
    thread_.wake();
  }

  // Queues a label to print again; called on the window thread. Dropped without a reprint
  // channel.
  void post_reprint(ReprintRequest request) {
    if (!reprints_) return;
    {
      auto lock = thread_.lock();
      pending_reprints_.push_back(std::move(request));
    }
    thread_.wake();
  }

 private:
  void run(Sender<TrayMessage>& sender) {
    for (;;) {
      std::optional<ReprintRequest> reprint;
      {
        auto lock = thread_.lock();
        if (!thread_.wait(lock, [&] { return pending_ > 0 || !pending_reprints_.empty(); })) {
          return;
        }
        if (pending_ > 0) {
          --pending_;
        } else {
          reprint = std::move(pending_reprints_.front());
          pending_reprints_.pop_front();
        }
      }
      // False when the receiver is gone (the program is shutting down): nothing to tell.
      if (reprint) {
        reprints_->send(std::move(*reprint), *reprint_stop_);
      } else {
        sender.send(TrayMessage::Quit, hand_over_stop_);
      }
    }
  }

  int pending_ = 0;                              // under thread_'s lock
  std::deque<ReprintRequest> pending_reprints_;  // under thread_'s lock
  const SendStop<TrayMessage> hand_over_stop_;
  std::optional<Sender<ReprintRequest>> reprints_;
  const std::optional<SendStop<ReprintRequest>> reprint_stop_ =
      reprints_ ? std::optional<SendStop<ReprintRequest>>(*reprints_) : std::nullopt;
  StoppableThread thread_;  // last: it uses the members above
};

}  // namespace viduvorori
