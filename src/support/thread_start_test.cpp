/*
 * Tests start_and_await. After a started report it returns while the thread keeps running, and it
 * blocks for as long as the report takes. After a failure it returns only once the thread has been
 * joined. It also works with a StoppableThread as well as a std::thread.
 */
#include "support/thread_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/stoppable_thread.hpp"
#include "support/testing/thread_waits.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using namespace testing::thread_waits;

TEST(ThreadStartTest, ReturnsOnceStartedWhileTheThreadRunsOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int set_up = 0;  // written by the thread before it reports, read here after
  bool went_on = false;
  std::thread thread;

  const auto failure = start_and_await<std::string>(thread, [&](StartReport<std::string>& report) {
    set_up = 42;
    report.started();
    // Holding the thread here keeps it alive, so the joinable check below shows that
    // start_and_await did not join it.
    released.wait();
    went_on = true;
  });

  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(set_up, 42);
  ASSERT_TRUE(thread.joinable()) << "the thread was joined after it started";
  release.set_value();
  thread.join();
  EXPECT_TRUE(went_on);
}

TEST(ThreadStartTest, WaitsForTheReportHoweverLongTheSetUpTakes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread thread;
  // The start runs on an async task so that this thread can watch it stay blocked.
  auto start = std::async(std::launch::async, [&] {
    return start_and_await<std::string>(thread, [&](StartReport<std::string>& report) {
      released.wait();
      report.started();
    });
  });
  EXPECT_EQ(start.wait_for(kSettle), std::future_status::timeout)
      << "the start returned before the thread reported";
  release.set_value();
  ASSERT_EQ(start.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(start.get(), std::nullopt);
  thread.join();
}

// After a failure the thread has ended: what it did after the report is done and visible.
TEST(ThreadStartTest, ReturnsTheFailureOnceTheThreadHasEnded) {
  bool cleaned_up = false;
  std::thread thread;

  const auto failure = start_and_await<std::string>(thread, [&](StartReport<std::string>& report) {
    report.failed("Cannot open display");
    // This delay comes after the failure report. If the start returned before joining, cleaned_up
    // would most likely still be false.
    std::this_thread::sleep_for(kSettle);
    cleaned_up = true;
  });

  EXPECT_EQ(failure, "Cannot open display");
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(cleaned_up);
}

TEST(ThreadStartTest, StartsAStoppableThread) {
  StoppableThread thread;
  bool stopped = false;
  const auto failure = start_and_await<int>(thread, [&](StartReport<int>& report) {
    report.started();
    thread.wait_for_stop();
    stopped = true;
  });
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_TRUE(thread.joinable());
  // The test expects stop() to end wait_for_stop and to join before it returns, which is why
  // stopped is already true.
  thread.stop();
  EXPECT_TRUE(stopped);

  StoppableThread failing;
  // After failed(7) the starter joins, so the thread is no longer joinable.
  EXPECT_EQ(start_and_await<int>(failing, [](StartReport<int>& report) { report.failed(7); }), 7);
  EXPECT_FALSE(failing.joinable());
}

}  // namespace
}  // namespace viduvorori
