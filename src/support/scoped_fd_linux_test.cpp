#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "support/scoped_fd_posix.hpp"
#include "support/testing/thread_waits.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using namespace testing::thread_waits;

// A thread as the watchers run one: it polls a descriptor of its own (a pipe that nobody
// writes to) and the stop event, and counts the rounds.
class PipeWatcher {
 public:
  PipeWatcher() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
    ScopedFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    EXPECT_TRUE(stop_event);
    thread_.emplace(std::move(stop_event), [this](int stop) { run(stop); });
  }

  // The stop event's descriptor, once the thread runs.
  std::future<int>& running() { return running_future_; }
  std::future<void>& ended() { return ended_future_; }
  void stop() { thread_.reset(); }

 private:
  void run(int stop) {
    running_.set_value(stop);
    for (;;) {
      pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) break;
    }
    ended_.set_value();
  }

  ScopedFd read_end_;
  ScopedFd write_end_;
  std::promise<int> running_;
  std::future<int> running_future_ = running_.get_future();
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::optional<PollingThread> thread_;  // last: it uses the members above
};

TEST(PollingThreadTest, DestroyingItEndsThePollJoinsAndClosesTheEvent) {
  PipeWatcher watcher;
  ASSERT_EQ(watcher.running().wait_for(kDeadline), std::future_status::ready);
  const int stop_event = watcher.running().get();
  ASSERT_GE(stop_event, 0);
  EXPECT_EQ(watcher.ended().wait_for(kSettle), std::future_status::timeout)
      << "the thread's poll returned without a stop";

  auto stopped = std::async(std::launch::async, [&watcher] { watcher.stop(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready)
      << "the destructor did not end the thread's poll";
  // Joined: the thread had ended before the destructor returned.
  EXPECT_EQ(watcher.ended().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(::fcntl(stop_event, F_GETFD), -1) << "the stop event is still open";
}

}  // namespace
}  // namespace viduvorori
