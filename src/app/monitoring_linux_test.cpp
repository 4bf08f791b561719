/*
 * Runs the monitoring loop on a real watcher while its GDT directory is removed and created again.
 * The test checks that the loss is logged as a watch error, that a file written once the directory
 * is back gets handled, and that a file written after that gets handled too. The loop ends on the
 * tray's quit. The handling runs on the loop's thread while the test reads what it recorded, so
 * both sides go through one mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/monitoring.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/testing/watch_testing.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MonitoringWithWatcherRecoveryTest : public testing::RecoveringWatcherTest {};

// The monitoring loop with the watcher, the GDT directory removed and created again: the loss
// is logged, the files found when it is back are handled, and so are the files written after.
TEST_F(MonitoringWithWatcherRecoveryTest, HandlesWhatIsThereOnceTheDirectoryIsBack) {
  start();
  const fs::path& dir = dir_;
  auto [quit_tx, quit_rx] = make_channel<TrayMessage>(1);
  auto [stop_tx, stop_rx] = make_channel<StopCause>(1);
  RetrySchedule retries;
  testing::LogCapture log(LevelFilter::Info);
  std::mutex mutex;
  std::vector<fs::path> handled;
  auto loop = std::async(std::launch::async, [&] {
    run_monitoring_loop({quit_rx, *events_, stop_rx}, dir, retries,
                        [&](const fs::path& path, const std::optional<FileIdentity>&) {
                          std::lock_guard lock(mutex);
                          handled.push_back(path);
                          // Deleting the file, as a finished handling does, keeps a later scan
                          // from handing it over a second time.
                          fs::remove(path);
                          return HandledGdtFile{Outcome::Finished};
                        });
  });
  const auto handled_so_far = [&] {
    std::lock_guard lock(mutex);
    return handled.size();
  };

  fs::remove_all(dir);
  // Creates the directory again only after the loss shows as the newest record, so that the
  // removal and the recreation are not seen as one.
  ASSERT_TRUE(testing::wait_for([&] {
    return !log.messages().empty() && log.messages().back().starts_with("watch error: ");
  })) << ::testing::PrintToString(log.messages());
  fs::create_directory(dir);
  std::ofstream(dir / "present.gdt") << "x";
  // handled grows on the loop's thread, so it is only read under the mutex, through
  // handled_so_far.
  ASSERT_TRUE(testing::wait_for([&] { return handled_so_far() == 1; }));
  std::ofstream(dir / "after.gdt") << "x";
  ASSERT_TRUE(testing::wait_for([&] { return handled_so_far() == 2; }));
  quit_tx.send(TrayMessage::Quit);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);

  // present.gdt comes first because after.gdt is written only once the first file has been
  // handled.
  EXPECT_EQ(handled, (std::vector<fs::path>{dir / "present.gdt", dir / "after.gdt"}));
  EXPECT_THAT(log.records(),
              ::testing::Contains(testing::CapturedRecord{
                  Level::Warn, std::string(kTarget),
                  "watch error: Error { kind: Io(Os { code: 2, kind: NotFound, message: \"No "
                  "such file or directory\" }), paths: [" +
                      debug_form(dir.string()) + "] }"}));
}

}  // namespace
}  // namespace viduvorori
