#include "watch/dir_poller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "watch/testing/watch_testing.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::event_of;
using testing::forms_of;
using testing::TempDir;
using testing::write_file;

// A poller listed by hand: the interval is long, so that nothing is due by itself.
class DirectoryPollerTest : public ::testing::Test {
 protected:
  std::vector<std::string> list() {
    std::vector<WatchResult> out;
    poller_.list(out);
    return forms_of(out);
  }
  static std::string created(const fs::path& file) {
    return debug_form(event_of(CreateKind::File, {file}));
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
  DirectoryPoller poller_{dir_, std::chrono::minutes(1)};
};

// A file the notification missed is reported once it stayed the same for two listings, and
// once only; what was there at the start is not new.
TEST_F(DirectoryPollerTest, ReportsAFileTheNotificationMissedOnce) {
  write_file(dir_ / "old.gdt");
  poller_.start();
  write_file(dir_ / "new.gdt");
  EXPECT_EQ(list(), std::vector<std::string>{});
  EXPECT_EQ(list(), std::vector<std::string>{created(dir_ / "new.gdt")});
  EXPECT_EQ(list(), std::vector<std::string>{});
}

TEST_F(DirectoryPollerTest, WhatTheNotificationReportedIsNoNews) {
  poller_.start();
  write_file(dir_ / "seen.gdt");
  poller_.note_reported("seen.gdt");
  EXPECT_EQ(list(), std::vector<std::string>{});
  EXPECT_EQ(list(), std::vector<std::string>{});
  // Gone and back: a new file under the old name.
  fs::remove(dir_ / "seen.gdt");
  poller_.note_gone("seen.gdt");
  write_file(dir_ / "seen.gdt");
  EXPECT_EQ(list(), std::vector<std::string>{});
  EXPECT_EQ(list(), std::vector<std::string>{created(dir_ / "seen.gdt")});
}

// A listing that fails is reported once, until one works again.
TEST_F(DirectoryPollerTest, FailedListingIsReportedOnceUntilOneWorks) {
  poller_.start();
  fs::remove_all(dir_);
  const auto failed = list();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("Error { kind: Io(Os { code: ", 0), 0u) << failed[0];
  EXPECT_NE(failed[0].find("paths: [" + debug_form(dir_) + "]"), std::string::npos) << failed[0];
  EXPECT_EQ(list(), std::vector<std::string>{});
  fs::create_directory(dir_);
  EXPECT_EQ(list(), std::vector<std::string>{});
  fs::remove_all(dir_);
  EXPECT_EQ(list(), failed);
  fs::create_directory(dir_);  // for the temporary directory's own removal
}

TEST_F(DirectoryPollerTest, ListsOnlyWhileStartedAndWhenDue) {
  EXPECT_FALSE(poller_.started());
  EXPECT_EQ(poller_.until_due(), std::nullopt);
  write_file(dir_ / "x.gdt");
  EXPECT_EQ(list(), std::vector<std::string>{});  // stopped: nothing is listed

  DirectoryPoller quick(dir_, 50ms);
  quick.start();
  ASSERT_TRUE(quick.until_due());
  EXPECT_LE(*quick.until_due(), 50ms);
  EXPECT_FALSE(quick.due());
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(quick.due());
  EXPECT_EQ(quick.until_due(), 0ms);
  std::vector<WatchResult> out;
  quick.list_if_due(out);
  EXPECT_FALSE(quick.due());
  quick.stop();
  EXPECT_FALSE(quick.started());
  EXPECT_EQ(quick.until_due(), std::nullopt);
}

}  // namespace
}  // namespace viduvorori
