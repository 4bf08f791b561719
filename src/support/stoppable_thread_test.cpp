#include "support/stoppable_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "support/testing/thread_waits.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using namespace testing::thread_waits;

// An owner as the program writes them: a queue that the thread takes from, under the
// thread's lock, and the thread declared last. With a deadline the thread's wait gives up
// there.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Worker(std::optional<Clock::time_point> deadline = std::nullopt)
      : deadline_(deadline), thread_([this] { run(); }) {}

  void post(int value) {
    {
      auto lock = thread_.lock();
      queue_.push_back(value);
    }
    thread_.wake();
  }

  std::vector<int> taken() {
    auto lock = thread_.lock();
    return taken_;
  }
  bool timed_out() {
    auto lock = thread_.lock();
    return timed_out_;
  }
  // Ready once the thread took its second value; once it ended.
  std::future<void>& took_two() { return took_two_future_; }
  std::future<void>& ended() { return ended_future_; }
  StoppableThread& thread() { return thread_; }

 private:
  void run() {
    auto lock = thread_.lock();
    for (;;) {
      const auto ready = [&] { return !queue_.empty(); };
      if (!(deadline_ ? thread_.wait_until(lock, *deadline_, ready) : thread_.wait(lock, ready))) {
        break;
      }
      if (queue_.empty()) {
        timed_out_ = true;
        break;
      }
      taken_.push_back(queue_.front());
      queue_.erase(queue_.begin());
      if (taken_.size() == 2) took_two_.set_value();
    }
    ended_.set_value();
  }

  std::optional<Clock::time_point> deadline_;
  std::vector<int> queue_;  // under thread_'s lock
  std::vector<int> taken_;  // under thread_'s lock
  bool timed_out_ = false;  // under thread_'s lock
  std::promise<void> took_two_;
  std::future<void> took_two_future_ = took_two_.get_future();
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  StoppableThread thread_;  // last: it uses the members above
};

TEST(StoppableThreadTest, WaitEndsWhenTheOwnerMakesItsConditionTrue) {
  Worker worker;
  worker.post(1);
  worker.post(2);
  ASSERT_TRUE(finishes(worker.took_two()));
  EXPECT_EQ(worker.taken(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(still_waiting(worker.ended())) << "the thread ended without a stop";
}

TEST(StoppableThreadTest, DestroyingTheOwnerEndsAWaitWhoseConditionNeverComes) {
  auto worker = std::make_unique<Worker>();
  EXPECT_TRUE(still_waiting(worker->ended()));
  auto destroyed = std::async(std::launch::async, [&worker] { worker.reset(); });
  EXPECT_TRUE(finishes(destroyed)) << "the destructor did not end the thread's wait";
}

TEST(StoppableThreadTest, StopEndsATimedWaitLongBeforeItsDeadline) {
  Worker worker(Worker::Clock::now() + 1h);
  EXPECT_TRUE(still_waiting(worker.ended()));
  worker.thread().request_stop();
  ASSERT_TRUE(finishes(worker.ended()));
  EXPECT_FALSE(worker.timed_out()) << "a stop read as the deadline";
  worker.thread().join();
  EXPECT_FALSE(worker.thread().joinable());
}

TEST(StoppableThreadTest, TimedWaitReturnsAtItsDeadlineWithoutAStop) {
  Worker worker(Worker::Clock::now() + 20ms);
  ASSERT_TRUE(finishes(worker.ended()));
  EXPECT_TRUE(worker.timed_out());
}

// A stop requested before the thread reaches its wait is not lost, and it goes before a
// condition that came true with it.
TEST(StoppableThreadTest, StopRequestedBeforeTheWaitWinsOverAReadyCondition) {
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  bool ready = false;
  std::optional<bool> result;
  StoppableThread thread;
  thread.start([&] {
    gone.wait();
    auto lock = thread.lock();
    result = thread.wait(lock, [&] { return ready; });
  });
  {
    auto lock = thread.lock();
    ready = true;
  }
  thread.request_stop();
  go.set_value();
  thread.join();
  EXPECT_EQ(result, false);
}

TEST(StoppableThreadTest, WaitForStopReturnsOnceAStopIsRequested) {
  StoppableThread thread;
  auto waiting = std::async(std::launch::async, [&thread] { thread.wait_for_stop(); });
  EXPECT_TRUE(still_waiting(waiting));
  thread.request_stop();
  EXPECT_TRUE(finishes(waiting));
}

TEST(StoppableThreadTest, StopAndJoinWithoutAThreadOrTwiceReturn) {
  StoppableThread none;
  none.stop();
  none.join();
  EXPECT_FALSE(none.joinable());

  StoppableThread once([] {});
  once.stop();
  once.stop();
  EXPECT_FALSE(once.joinable());
}

}  // namespace
}  // namespace viduvorori
