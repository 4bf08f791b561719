#pragma once
// Starting a thread that sets itself up before its starter goes on: the thread reports that
// it is ready, or why it is not, and the starter waits for that report.

#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace viduvorori {

template <class Failure>
class StartReport;

// Starts `body(report)` on a new thread, held by `thread`, and waits until the body has
// reported through `report` (a StartReport<Failure>&). nullopt once it reported started: the
// thread runs on. The failure it reported once the thread has ended. What the body did before
// it reported is visible to the caller. `thread` is a std::thread, or an owner of one with
// start(callable) and join() (StoppableThread).
template <class Failure, class Thread, class Body>
std::optional<Failure> start_and_await(Thread& thread, Body body) {
  std::promise<std::optional<Failure>> promise;
  auto outcome = promise.get_future();
  auto run = [body = std::move(body), report = StartReport<Failure>(std::move(promise))]() mutable {
    body(report);
  };
  if constexpr (std::is_same_v<Thread, std::thread>) {
    thread = std::thread(std::move(run));
  } else {
    thread.start(std::move(run));
  }
  std::optional<Failure> failure = outcome.get();
  if (failure) thread.join();
  return failure;
}

// How the thread tells its starter; exactly once, before the body returns. After failed(),
// the body is expected to return soon: the starter waits for the thread to end.
template <class Failure>
class StartReport {
 public:
  void started() { promise_.set_value(std::nullopt); }
  void failed(Failure failure) { promise_.set_value(std::move(failure)); }

 private:
  template <class F, class Thread, class Body>
  friend std::optional<F> start_and_await(Thread& thread, Body body);
  explicit StartReport(std::promise<std::optional<Failure>> promise)
      : promise_(std::move(promise)) {}

  std::promise<std::optional<Failure>> promise_;
};

}  // namespace viduvorori
