#pragma once
// How the thread tests wait: a short settle for what must not happen, a long deadline for what
// must.

#include <chrono>
#include <future>

namespace viduvorori::testing::thread_waits {

// Long enough that a thread which should be blocked has had every chance to run on.
inline constexpr std::chrono::milliseconds kSettle{50};
// A bound for things that must happen; reached only when the code under test hangs.
inline constexpr std::chrono::seconds kDeadline{5};

// The future is ready within the deadline.
template <class T>
bool finishes(std::future<T>& future) {
  return future.wait_for(kDeadline) == std::future_status::ready;
}

// The future is still not ready after the settle.
template <class T>
bool still_waiting(std::future<T>& future) {
  return future.wait_for(kSettle) == std::future_status::timeout;
}

}  // namespace viduvorori::testing::thread_waits
