// What every watcher backend promises about stopping and its channel, run against the one
// this build has.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/debug_form.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/testing/watch_testing.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using testing::numbered;
using testing::write_file;

constexpr auto kDeadline = 5s;

class DirWatcherContractTest : public testing::WatcherTest {};

TEST_F(DirWatcherContractTest, StopsWhileBlockedOnAFullChannelAndKeepsWhatIsQueued) {
  for (int i = 0; i < 15; ++i) write_file(in_dir(numbered("f", i, "")));
  std::this_thread::sleep_for(100ms);  // the watcher is now waiting for room
  auto stopped = std::async(std::launch::async, [this] { watcher_.reset(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready) << "stop hung";
  int queued = 0;
  while (auto result = events_->receive()) ++queued;  // ends: the watcher's sender is gone
  EXPECT_EQ(queued, 10);
}

TEST_F(DirWatcherContractTest, StopEndsTheChannel) {
  watcher_.reset();
  EXPECT_EQ(events_->receive(), std::nullopt);
}

TEST_F(DirWatcherContractTest, EndsQuietlyAfterTheReceiverIsGone) {
  events_.reset();
  for (int i = 0; i < 15; ++i) write_file(in_dir(numbered("f", i, "")));
  std::this_thread::sleep_for(20ms);
  auto stopped = std::async(std::launch::async, [this] { watcher_.reset(); });
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready) << "stop hung";
}

}  // namespace
}  // namespace viduvorori
