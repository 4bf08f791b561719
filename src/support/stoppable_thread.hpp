#pragma once
// A thread that its owner stops through a flag, with the mutex and the condition variable
// that the thread's waits use.
//
// Every wait of such a thread ends through the flag, set under the lock of what it waits on,
// never through a stop callback: with the Windows toolchain's runtime (GCC 12, winpthreads),
// a wait ended by a std::stop_token now and then never returns.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace viduvorori {

// Owns one thread and what ends its waits: a mutex, a condition variable and the stop flag.
// What else the thread waits for lives with the owner, under this mutex: the owner changes it
// holding lock() and then calls wake(). Destroying this stops and joins the thread, so declare
// it after the members the thread uses; an owner that must do more before the join (end a
// hand-over that waits elsewhere, say) calls request_stop() and join() itself.
class StoppableThread {
 public:
  StoppableThread() = default;
  // Starts `body()` on a thread of its own.
  template <class Body>
  explicit StoppableThread(Body body) {
    start(std::move(body));
  }
  ~StoppableThread() { stop(); }
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts `body()` on a thread of its own; once.
  template <class Body>
  void start(Body body) {
    thread_ = std::thread(std::move(body));
  }

  // Sets the stop flag under the lock and wakes every wait. From any thread, any number of
  // times; a wait that begins later returns at once.
  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    wake_.notify_all();
  }

  // Waits until the thread has ended; returns at once when none runs. Not on the thread itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // request_stop(), then join().
  void stop() {
    request_stop();
    join();
  }

  bool joinable() const { return thread_.joinable(); }

  // The lock under which the owner changes what the thread waits for, and the thread waits.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Lets every wait test its condition again: after a change made under lock().
  void wake() { wake_.notify_all(); }

  // Waits, holding `lock` (from lock()), until `ready()` or a stop request. False when the
  // thread is to stop, which goes before `ready`.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    wake_.wait(lock, [&] { return stop_requested_ || ready(); });
    return !stop_requested_;
  }

  // Like wait, but also returns at `deadline`; false only when the thread is to stop.
  template <class Clock, class Duration, class Ready>
  bool wait_until(std::unique_lock<std::mutex>& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline, Ready ready) {
    wake_.wait_until(lock, deadline, [&] { return stop_requested_ || ready(); });
    return !stop_requested_;
  }

  // Waits until a stop is requested.
  void wait_for_stop() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stop_requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;  // under mutex_
  std::thread thread_;           // last: it uses the members above
};

}  // namespace viduvorori
