#include "app/monitoring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/debug_form.hpp"
#include "support/path_text.hpp"
#include "support/testing/log_capture.hpp"
#include "watch/testing/watch_testing.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedRecord;
using testing::LogCapture;
using testing::TempDir;
using testing::wait_for;

constexpr auto kDeadline = 5s;

using testing::event_of;

// A file handling that does `body` and finishes.
HandleGdtFile finishing(std::function<void(const fs::path&)> body) {
  return [body = std::move(body)](const fs::path& path, const std::optional<FileIdentity>&) {
    body(path);
    return HandledGdtFile{Outcome::Finished};
  };
}
ModifyKind name_change(RenameMode mode) {
  return ModifyKind{.type = ModifyKind::Type::Name, .rename = mode};
}
ModifyKind data_change() { return ModifyKind{.type = ModifyKind::Type::Data}; }
ModifyKind metadata_change() { return ModifyKind{.type = ModifyKind::Type::Metadata}; }

// Records the paths handed to the file handling.
struct HandledPaths {
  std::vector<fs::path> paths;
  HandleGdtFile handler() {
    return finishing([this](const fs::path& path) { paths.push_back(path); });
  }
};

// A path whose first component is not valid Unicode, but which still names a GDT file (on
// Windows the bytes become lone surrogates).
const fs::path kNotUnicodeGdt = path_from_text(std::string("/gdt/\xff\xfe.gdt"));

TEST(FirstGdtPathTest, FindsTheFirstGdtPathAsText) {
  const struct {
    std::vector<fs::path> paths;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"/gdt/a.txt", "/gdt/b"}, std::nullopt},
      {{"/gdt/a.GDT"}, "/gdt/a.GDT"},
      {{"/gdt/a.tmp", "/gdt/b.gdt", "/gdt/c.gdt"}, "/gdt/b.gdt"},
      {{path_from_text("/gdt/\xc3\xa4rzte.gdt")}, "/gdt/\xc3\xa4rzte.gdt"},
      // The first GDT path is not text: later ones are not looked at.
      {{"/gdt/a.tmp", kNotUnicodeGdt, "/gdt/c.gdt"}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(first_gdt_path(cases[i].paths), cases[i].expected) << "case " << i;
  }
}

TEST(HandleEventPathsTest, HandsOverTheFirstGdtPathOnly) {
  HandledPaths handled;
  handle_event_paths({"/gdt/x.tmp", "/gdt/x.gdt", "/gdt/y.gdt"}, handled.handler());
  handle_event_paths({"/gdt/x.tmp"}, handled.handler());
  // A name that is no Unicode text is a file all the same (a Latin-1 name on Linux).
  handle_event_paths({"/gdt/x.tmp", kNotUnicodeGdt}, handled.handler());
  EXPECT_EQ(handled.paths, (std::vector<fs::path>{"/gdt/x.gdt", kNotUnicodeGdt}));
}

// The classification table, row by row.
TEST(ClassifyEventTest, LogsAndHandlesByKind) {
  TempDir dir;
  const auto present = dir.path() / "here.gdt";
  std::ofstream(present) << "x";
  const auto absent = dir.path() / "gone.gdt";

  const struct {
    Event event;
    Level level;
    std::string message;  // before the event's debug form
    std::optional<fs::path> handled;
  } cases[] = {
      {event_of(CreateKind::File, {"/g/x.tmp", "/g/x.gdt"}), Level::Info, "GDT file created! ",
       fs::path("/g/x.gdt")},
      {event_of(CreateKind::Any, {"/g/x.gdt"}), Level::Info, "GDT file created on Windows! ",
       fs::path("/g/x.gdt")},
      {event_of(CreateKind::File, {"/g/x.txt"}), Level::Debug, "Create: ", std::nullopt},
      {event_of(CreateKind::Any, {"/g/x.txt"}), Level::Debug, "Create: ", std::nullopt},
      {event_of(CreateKind::Folder, {"/g/d.gdt"}), Level::Debug, "Create: ", std::nullopt},
      {event_of(data_change(), {"/g/x.txt"}), Level::Debug,
       "Modify on non-GDT file: ", std::nullopt},
      {event_of(name_change(RenameMode::From), {"/g/x.tmp"}), Level::Debug,
       "Modify on non-GDT file: ", std::nullopt},
      {event_of(name_change(RenameMode::Any), {"/g/x"}), Level::Debug,
       "Modify on non-GDT file: ", std::nullopt},
      {event_of(data_change(), {"/g/x.gdt"}), Level::Info, "Modified GDT file! ",
       fs::path("/g/x.gdt")},
      {event_of(name_change(RenameMode::To), {"/g/x.gdt"}), Level::Info, "Renamed to GDT file! ",
       fs::path("/g/x.gdt")},
      // A name that is no Unicode text is looked up all the same (here it is not there).
      {event_of(name_change(RenameMode::Any), {kNotUnicodeGdt}), Level::Debug, "Move away? ",
       std::nullopt},
      {event_of(name_change(RenameMode::Any), {present}), Level::Info,
       "Renamed to GDT file on MacOS: ", present},
      {event_of(name_change(RenameMode::Any), {absent}), Level::Debug, "Move away? ", std::nullopt},
      {event_of(ModifyKind{}, {"/g/x.gdt"}), Level::Debug, "Modify: ", std::nullopt},
      {event_of(metadata_change(), {"/g/x.gdt"}), Level::Debug, "Modify: ", std::nullopt},
      {event_of(name_change(RenameMode::From), {"/g/x.gdt"}), Level::Debug,
       "Modify: ", std::nullopt},
      {event_of(name_change(RenameMode::Both), {"/g/x.tmp", "/g/x.gdt"}), Level::Debug,
       "Modify: ", std::nullopt},
      {event_of(CloseWriteKind{}, {"/g/x.gdt"}), Level::Debug, "GDT watch: ", std::nullopt},
      {event_of(RemoveKind::File, {"/g/x.gdt"}), Level::Debug, "GDT watch: ", std::nullopt},
      {event_of(OtherKind{}, {}), Level::Debug, "GDT watch: ", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LogCapture log;
    HandledPaths handled;
    classify_event(cases[i].event, handled.handler());
    EXPECT_EQ(log.records(),
              (std::vector<CapturedRecord>{{cases[i].level, std::string(kTarget),
                                            cases[i].message + debug_form(cases[i].event)}}))
        << "case " << i;
    EXPECT_EQ(handled.paths,
              cases[i].handled ? std::vector<fs::path>{*cases[i].handled} : std::vector<fs::path>{})
        << "case " << i;
  }
}

TEST(ClassifyEventTest, DebugRecordsAreNotBuiltBelowTheThreshold) {
  LogCapture log(LevelFilter::Info);
  HandledPaths handled;
  classify_event(event_of(RemoveKind::File, {"/g/x.gdt"}), handled.handler());
  classify_event(event_of(CreateKind::File, {"/g/y.gdt"}), handled.handler());
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(handled.paths, (std::vector<fs::path>{"/g/y.gdt"}));
}

// The loop ---------------------------------------------------------------------------------

class MonitoringLoopTest : public ::testing::Test {
 protected:
  MonitoringLoopTest() {
    auto [quit_tx, quit_rx] = make_channel<TrayMessage>(1);
    auto [event_tx, event_rx] = make_channel<WatchResult>(10);
    auto [stop_tx, stop_rx] = make_channel<StopCause>(4);
    quit_tx_.emplace(std::move(quit_tx));
    quit_rx_.emplace(std::move(quit_rx));
    event_tx_.emplace(std::move(event_tx));
    event_rx_.emplace(std::move(event_rx));
    stop_tx_.emplace(std::move(stop_tx));
    stop_rx_.emplace(std::move(stop_rx));
  }

  // Runs the loop on another thread; the future is ready when it has returned.
  std::future<void> start(HandleGdtFile handle, FileGone gone = {}) {
    return std::async(std::launch::async, [this, handle = std::move(handle),
                                           gone = std::move(gone)] {
      run_monitoring_loop({*quit_rx_, *event_rx_, *stop_rx_}, dir_.path(), retries_, handle, gone);
    });
  }
  static bool ends(std::future<void>& loop) {
    return loop.wait_for(kDeadline) == std::future_status::ready;
  }

  LogCapture log_;
  TempDir dir_;  // the watched directory, for the scan the watcher may ask for
  std::optional<Sender<TrayMessage>> quit_tx_;
  std::optional<Receiver<TrayMessage>> quit_rx_;
  std::optional<Sender<WatchResult>> event_tx_;
  std::optional<Receiver<WatchResult>> event_rx_;
  std::optional<Sender<StopCause>> stop_tx_;
  std::optional<Receiver<StopCause>> stop_rx_;
  RetrySchedule retries_;
};

TEST_F(MonitoringLoopTest, QuitEndsTheLoop) {
  auto loop = start(finishing([](const fs::path&) {}));
  ASSERT_TRUE(quit_tx_->send(TrayMessage::Quit));
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(
      log_.records(),
      (std::vector<CapturedRecord>{{Level::Info, std::string(kTarget), "Normal exit (tray)"}}));
}

TEST_F(MonitoringLoopTest, ClosedQuitChannelEndsTheLoop) {
  auto loop = start(finishing([](const fs::path&) {}));
  quit_tx_.reset();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(log_.records(),
            (std::vector<CapturedRecord>{{Level::Warn, std::string(kTarget), "on rx_tray: None"}}));
}

TEST_F(MonitoringLoopTest, ClosedEventChannelEndsTheLoop) {
  auto loop = start(finishing([](const fs::path&) {}));
  event_tx_.reset();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(log_.records(), (std::vector<CapturedRecord>{{Level::Warn, std::string(kTarget),
                                                          "Notify events channel ended"}}));
}

TEST_F(MonitoringLoopTest, WatchErrorIsLoggedAndTheLoopGoesOn) {
  std::vector<fs::path> handled;
  auto loop = start(finishing([&](const fs::path& path) { handled.push_back(path); }));
  ASSERT_TRUE(event_tx_->send(WatcherError{WatcherError::MaxFilesWatch{}, {"/g"}}));
  ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {"/g/a.gdt"})));
  event_tx_.reset();
  ASSERT_TRUE(ends(loop));
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (CapturedRecord{Level::Warn, std::string(kTarget),
                                        "watch error: Error { kind: MaxFilesWatch, "
                                        "paths: [\"/g\"] }"}));
  EXPECT_EQ(records[1].message.rfind("GDT file created! ", 0), 0u);
  EXPECT_EQ(records[2].message, "Notify events channel ended");
  EXPECT_EQ(handled, (std::vector<fs::path>{"/g/a.gdt"}));
}

TEST_F(MonitoringLoopTest, HandlesEventsInOrderOneAtATime) {
  std::vector<fs::path> handled;
  auto loop = start(finishing([&](const fs::path& path) { handled.push_back(path); }));
  std::vector<fs::path> expected;
  // More than the channel holds: the sender waits while the loop works through them.
  for (int i = 0; i < 25; ++i) {
    std::string name = "/g/f";  // step by step: GCC 12 warns falsely on "a" + std::string
    name += std::to_string(i);
    name += ".gdt";
    const fs::path path = name;
    expected.push_back(path);
    ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {path})));
    ASSERT_TRUE(event_tx_->send(event_of(RemoveKind::File, {path})));
  }
  event_tx_.reset();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(handled, expected);
}

TEST_F(MonitoringLoopTest, QuitDuringAHandlingTakesEffectAfterIt) {
  std::promise<void> handling_started;
  std::promise<void> may_finish;
  auto finish = may_finish.get_future();
  std::vector<fs::path> handled;
  auto loop = start(finishing([&](const fs::path& path) {
    handling_started.set_value();
    finish.wait();
    handled.push_back(path);
  }));
  ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {"/g/a.gdt"})));
  handling_started.get_future().wait();
  ASSERT_TRUE(quit_tx_->send(TrayMessage::Quit));
  EXPECT_EQ(loop.wait_for(50ms), std::future_status::timeout) << "the handling was cut short";
  may_finish.set_value();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(handled, (std::vector<fs::path>{"/g/a.gdt"}));
  EXPECT_EQ(log_.messages().back(), "Normal exit (tray)");
}

TEST_F(MonitoringLoopTest, RequestToEndActsLikeTheQuitEntry) {
  const std::pair<StopCause, std::string> cases[] = {
      {StopCause::Terminate, "Normal exit (SIGTERM)"},
      {StopCause::Hangup, "Normal exit (SIGHUP)"},
      {StopCause::DisplayLost, "Normal exit (display connection lost)"},
  };
  for (const auto& [cause, message] : cases) {
    LogCapture log(LevelFilter::Info);
    auto loop = start(finishing([](const fs::path&) {}));
    ASSERT_TRUE(stop_tx_->send(cause));
    ASSERT_TRUE(ends(loop)) << message;
    EXPECT_EQ(log.records(),
              (std::vector<CapturedRecord>{{Level::Info, std::string(kTarget), message}}));
  }
}

// The handling in progress ends first; the events that wait behind it are not taken.
TEST_F(MonitoringLoopTest, RequestToEndDuringAHandlingTakesNoFurtherFile) {
  std::promise<void> handling_started;
  std::promise<void> may_finish;
  auto finish = may_finish.get_future();
  std::vector<fs::path> handled;
  auto loop = start(finishing([&](const fs::path& path) {
    if (handled.empty()) handling_started.set_value();
    finish.wait();
    handled.push_back(path);
  }));
  ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {"/g/a.gdt"})));
  handling_started.get_future().wait();
  for (const char* name : {"/g/b.gdt", "/g/c.gdt", "/g/d.gdt"}) {
    ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {name})));
  }
  ASSERT_TRUE(stop_tx_->send(StopCause::Terminate));
  may_finish.set_value();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(handled, (std::vector<fs::path>{"/g/a.gdt"}));
  EXPECT_EQ(log_.messages().back(), "Normal exit (SIGTERM)");
}

TEST_F(MonitoringLoopTest, OrderWithoutSampleNumberIsTriedAgainWhenItsTimeComes) {
  TempDir dir;
  const fs::path waiting = dir.path() / "waiting.gdt";
  const fs::path gone = dir.path() / "gone.gdt";
  std::ofstream(waiting) << "x";
  // Both were due a while ago; the one whose file is gone is dropped without a handling.
  const auto past = RetrySchedule::Clock::now() - 2 * RetrySchedule::kFirstWait;
  retries_.schedule(waiting, std::nullopt, past);
  retries_.schedule(gone, std::nullopt, past);
  std::vector<fs::path> handled;
  std::promise<void> retried;
  auto loop = start([&](const fs::path& path, const std::optional<FileIdentity>&) {
    handled.push_back(path);
    if (handled.size() == 1) retried.set_value();
    // The lab service is still down at the first retry.
    return HandledGdtFile{Outcome::Retry};
  });
  ASSERT_EQ(retried.get_future().wait_for(kDeadline), std::future_status::ready);
  quit_tx_->send(TrayMessage::Quit);
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(handled, (std::vector<fs::path>{waiting}));
  // After the first retry failed, the wait doubled.
  const auto due = retries_.next_due();
  ASSERT_TRUE(due);
  EXPECT_GT(*due - RetrySchedule::Clock::now(), RetrySchedule::kFirstWait + 30s);
  EXPECT_THAT(log_.messages(),
              ::testing::Contains("No sample number for Some(" + debug_form(waiting.string()) +
                                  ") yet: trying again in 120 s"));
}

// The scan the watcher asks for hands over the GDT files there, except those that wait: for
// their retry, or unchanged for the next start (reported again, such a file is not ordered
// a second time; written anew, it is a new order).
TEST_F(MonitoringLoopTest, RescanHandlesTheFilesThatWaitForNothing) {
  const fs::path fresh = dir_.path() / "fresh.gdt";
  const fs::path retrying = dir_.path() / "retrying.gdt";
  const fs::path kept = dir_.path() / "kept.gdt";
  for (const auto& file : {fresh, retrying, kept}) std::ofstream(file) << "x";
  std::ofstream(dir_.path() / "note.txt") << "x";
  fs::create_directory(dir_.path() / "sub.gdt");
  retries_.schedule(retrying, std::nullopt, RetrySchedule::Clock::now());
  retries_.keep_until_restart(kept, identify_file(kept));

  std::vector<fs::path> handled;
  auto loop = start([&](const fs::path& path, const std::optional<FileIdentity>&) {
    handled.push_back(path);
    return HandledGdtFile{path == kept ? Outcome::Kept : Outcome::Finished};
  });
  Event rescan = event_of(OtherKind{}, {});
  rescan.rescan = true;
  ASSERT_TRUE(event_tx_->send(rescan));
  ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {kept})));
  const std::string skipped = "Some(" + debug_form(kept.string()) + ") waits for the next start";
  ASSERT_TRUE(
      wait_for([&] { return ::testing::Value(log_.messages(), ::testing::Contains(skipped)); }));
  std::ofstream(kept, std::ios::app) << "more";
  ASSERT_TRUE(event_tx_->send(event_of(data_change(), {kept})));
  event_tx_.reset();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(handled, (std::vector<fs::path>{fresh, kept}));
  EXPECT_THAT(log_.messages(),
              ::testing::Contains("Checking Some(" + debug_form(dir_.path().string()) +
                                  ") for GDT files the watch did not report"));
}

// Ways a directory is out of sight for a while, and how it comes back.
enum class Away { Missing, FileInItsPlace, NotReadable };

// Takes `dir` out of sight as `away` says; false when this system still lets it be listed (an
// unreadable directory is listed all the same by an administrator).
bool take_away(const fs::path& dir, Away away) {
  switch (away) {
    case Away::Missing:
      fs::rename(dir, fs::path(dir) += ".away");
      return true;
    case Away::FileInItsPlace:
      fs::rename(dir, fs::path(dir) += ".away");
      std::ofstream(dir) << "not a directory";
      return true;
    case Away::NotReadable: {
      fs::permissions(dir, fs::perms::none);
      std::error_code error;
      fs::directory_iterator listing(dir, error);
      return static_cast<bool>(error);
    }
  }
  return false;
}

void bring_back(const fs::path& dir, Away away) {
  if (away == Away::NotReadable) {
    fs::permissions(dir, fs::perms::owner_all);
    return;
  }
  if (away == Away::FileInItsPlace) fs::remove(dir);
  fs::rename(fs::path(dir) += ".away", dir);
}

// Collects what the loop tells gone, from the loop's thread.
struct GoneFiles {
  std::mutex mutex;
  std::vector<fs::path> paths;
  FileGone teller() {
    return [this](const fs::path& path) {
      std::lock_guard lock(mutex);
      paths.push_back(path);
    };
  }
  std::vector<fs::path> taken() {
    std::lock_guard lock(mutex);
    return paths;
  }
};

TEST(IsInDirectoryTest, OnlyAListingOfTheDirectoryTellsThatAFileIsGone) {
  TempDir dir;
  std::ofstream(dir.path() / "here.gdt") << "x";
  std::ofstream(dir.path() / "plain") << "x";
  const bool links = std::is_same_v<fs::path::value_type, char>;  // need a privilege on Windows
  if (links) fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.gdt");
  const struct {
    fs::path path;
    std::optional<bool> present;  // nullopt: the directory cannot be listed
  } cases[] = {
      {dir.path() / "here.gdt", true},
      {dir.path() / "gone.gdt", false},
      {dir.path() / "missing" / "a.gdt", std::nullopt},
      {dir.path() / "plain" / "a.gdt", std::nullopt},  // a file where the directory should be
      {links ? dir.path() / "dangling.gdt" : dir.path() / "here.gdt", true},  // the name is there
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto present = is_in_directory(cases[i].path);
    EXPECT_EQ(present ? std::optional<bool>(*present) : std::nullopt, cases[i].present)
        << "case " << i;
  }
}

// A retry that comes due while its directory cannot be listed (a share that is away for a
// moment) is not taken for gone: it stays on the schedule and is tried once the directory is
// back.
TEST_F(MonitoringLoopTest, DueRetryWhoseDirectoryCannotBeSeenStaysOnTheSchedule) {
  for (const Away away : {Away::Missing, Away::FileInItsPlace, Away::NotReadable}) {
    const auto label = static_cast<int>(away);
    LogCapture log;
    TempDir root;
    const fs::path dir = root.path() / "gdt";
    const fs::path order = dir / "order.gdt";
    fs::create_directory(dir);
    std::ofstream(order) << "x";
    if (!take_away(dir, away)) continue;
    retries_ = RetrySchedule(1s);
    retries_.schedule(order, std::nullopt, RetrySchedule::Clock::now() - 1s);
    std::atomic<int> handled{0};
    GoneFiles gone;
    auto loop = start(
        [&](const fs::path& path, const std::optional<FileIdentity>&) {
          EXPECT_EQ(path, order);
          ++handled;
          return HandledGdtFile{Outcome::Finished};
        },
        gone.teller());
    const std::string unseen = "No retry for Some(" + debug_form(order.string()) +
                               ") now: its directory cannot be listed (";
    // Not fatal: the loop must be ended before the test may return.
    EXPECT_TRUE(wait_for([&] {
      return ::testing::Value(log.messages(), ::testing::Contains(::testing::StartsWith(unseen)));
    })) << label;
    EXPECT_EQ(handled, 0) << label;
    bring_back(dir, away);
    EXPECT_TRUE(wait_for([&] { return handled == 1; })) << label;
    quit_tx_->send(TrayMessage::Quit);
    ASSERT_TRUE(ends(loop)) << label;
    EXPECT_THAT(gone.taken(), ::testing::IsEmpty()) << label;
    EXPECT_THAT(log.messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("gone"))))
        << label;
    EXPECT_TRUE(retries_.empty()) << label;
  }
}

// A removal or a rename away ends what waited for a file only when a listing of its directory
// shows the file gone: the file may be back already, or its whole directory away.
TEST_F(MonitoringLoopTest, FileTakenAwayIsGoneOnlyWhenItsDirectoryShowsIt) {
  const struct {
    Event event;
    bool file_there;
    std::optional<Away> away;
    bool gone;
  } cases[] = {
      {event_of(RemoveKind::File, {}), false, std::nullopt, true},
      {event_of(name_change(RenameMode::From), {}), false, std::nullopt, true},
      {event_of(name_change(RenameMode::Any), {}), false, std::nullopt, true},
      {event_of(RemoveKind::File, {}), true, std::nullopt, false},  // written again since
      {event_of(RemoveKind::File, {}), false, Away::Missing, false},
      {event_of(name_change(RenameMode::From), {}), false, Away::FileInItsPlace, false},
      {event_of(RemoveKind::File, {}), false, Away::NotReadable, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TempDir root;
    const fs::path dir = root.path() / "gdt";
    const fs::path kept = dir / "kept.gdt";
    fs::create_directory(dir);
    if (cases[i].file_there) std::ofstream(kept) << "x";
    if (cases[i].away && !take_away(dir, *cases[i].away)) continue;
    retries_ = RetrySchedule();
    retries_.keep_until_restart(kept, FileIdentity{1, 2, 3, 4});
    GoneFiles gone;
    auto loop = start(finishing([](const fs::path&) {}), gone.teller());
    Event event = cases[i].event;
    event.paths = {kept};
    ASSERT_TRUE(event_tx_->send(event)) << "case " << i;
    event_tx_.reset();
    ASSERT_TRUE(ends(loop)) << "case " << i;
    const std::vector<fs::path> expected =
        cases[i].gone ? std::vector<fs::path>{kept} : std::vector<fs::path>{};
    EXPECT_EQ(gone.taken(), expected) << "case " << i;
    EXPECT_EQ(retries_.keeps(kept), !cases[i].gone) << "case " << i;
    if (cases[i].away) bring_back(dir, *cases[i].away);
    auto [event_tx, event_rx] = make_channel<WatchResult>(10);
    event_tx_.emplace(std::move(event_tx));
    event_rx_.emplace(std::move(event_rx));
  }
}

// A scan after a lost watch ends what waited for the files it finds gone (a done file that could
// not be deleted, removed by the staff meanwhile, must not hold its entry); a scan that cannot
// list the directory ends nothing.
TEST_F(MonitoringLoopTest, RescanEndsWhatWaitedForFilesItFindsGone) {
  const fs::path kept_gone = dir_.path() / "kept-gone.gdt";
  const fs::path retry_gone = dir_.path() / "retry-gone.gdt";
  const fs::path kept_there = dir_.path() / "kept-there.gdt";
  const fs::path retry_there = dir_.path() / "retry-there.gdt";
  const fs::path elsewhere = dir_.path().parent_path() / "elsewhere" / "x.gdt";
  for (const bool listable : {false, true}) {
    LogCapture log;
    for (const auto& path : {kept_there, retry_there}) std::ofstream(path) << "x";
    retries_ = RetrySchedule();
    const auto later = RetrySchedule::Clock::now() + 1h;
    retries_.keep_until_restart(kept_gone, FileIdentity{1, 2, 3, 4});
    retries_.keep_until_restart(kept_there, identify_file(kept_there));
    for (const auto& path : {retry_gone, retry_there, elsewhere}) {
      retries_.schedule(path, std::nullopt, later);
    }
    if (!listable) fs::rename(dir_.path(), fs::path(dir_.path()) += ".away");
    GoneFiles gone;
    auto loop = start(finishing([](const fs::path&) {}), gone.teller());
    Event rescan = event_of(OtherKind{}, {});
    rescan.rescan = true;
    ASSERT_TRUE(event_tx_->send(rescan));
    event_tx_.reset();
    ASSERT_TRUE(ends(loop));
    if (!listable) fs::rename(fs::path(dir_.path()) += ".away", dir_.path());
    auto told = gone.taken();
    std::sort(told.begin(), told.end());
    const std::vector<fs::path> expected =
        listable ? std::vector<fs::path>{kept_gone, retry_gone} : std::vector<fs::path>{};
    EXPECT_EQ(told, expected) << listable;
    EXPECT_EQ(retries_.keeps(kept_gone), !listable) << listable;
    EXPECT_EQ(retries_.scheduled(retry_gone), !listable) << listable;
    EXPECT_TRUE(retries_.keeps(kept_there)) << listable;
    EXPECT_TRUE(retries_.scheduled(retry_there)) << listable;
    EXPECT_TRUE(retries_.scheduled(elsewhere)) << listable;
    auto [event_tx, event_rx] = make_channel<WatchResult>(10);
    event_tx_.emplace(std::move(event_tx));
    event_rx_.emplace(std::move(event_rx));
  }
}

// A file that a writer still had open is handled at the close of a writer, and only a file
// remembered so: another file's close is no news.
TEST_F(MonitoringLoopTest, FileBeingWrittenIsHandledWhenAWriterCloses) {
  std::vector<fs::path> handled;
  auto loop = start([&](const fs::path& path, const std::optional<FileIdentity>&) {
    handled.push_back(path);
    return HandledGdtFile{handled.size() == 1 ? Outcome::Writing : Outcome::Finished};
  });
  const Event closed_a = event_of(CloseWriteKind{}, {"/g/a.gdt"});
  Event closed_b = closed_a;
  closed_b.paths = {"/g/b.gdt"};
  ASSERT_TRUE(event_tx_->send(event_of(CreateKind::File, {"/g/a.gdt"})));
  ASSERT_TRUE(event_tx_->send(closed_b));
  ASSERT_TRUE(event_tx_->send(closed_a));
  ASSERT_TRUE(event_tx_->send(closed_a));  // handled already: nothing is remembered now
  event_tx_.reset();
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(handled, (std::vector<fs::path>{"/g/a.gdt", "/g/a.gdt"}));
  EXPECT_FALSE(retries_.is_being_written("/g/a.gdt"));
  EXPECT_TRUE(retries_.empty());
}

TEST(FollowUpTest, EachOutcomeDecidesWhatComesNext) {
  const fs::path path = "/g/a.gdt";
  const struct {
    Outcome outcome;
    bool scheduled;
    std::optional<Level> record;
  } cases[] = {
      {Outcome::Retry, true, Level::Info},
      {Outcome::Resume, true, Level::Info},
      // Left until the next start, with a warning that says why.
      {Outcome::Kept, false, Level::Warn},
      {Outcome::Uncertain, false, Level::Warn},
      {Outcome::Refused, false, Level::Warn},
      {Outcome::Undeletable, false, Level::Warn},
      {Outcome::Finished, false, std::nullopt},
      // A newer file's own event brings it: what was scheduled stays.
      {Outcome::Skipped, true, std::nullopt},
      // Looked at again: the other instance may leave it; its writer's close may go unseen.
      {Outcome::Busy, true, std::nullopt},
      {Outcome::Writing, true, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LogCapture log(LevelFilter::Info);
    RetrySchedule retries;
    retries.schedule(path, std::nullopt, RetrySchedule::Clock::now());
    follow_up(HandledFile{path, cases[i].outcome}, retries);
    EXPECT_EQ(!retries.empty(), cases[i].scheduled) << "case " << i;
    const auto records = log.records();
    EXPECT_EQ(records.size(), cases[i].record ? 1u : 0u) << "case " << i;
    if (cases[i].record && !records.empty()) {
      EXPECT_EQ(records[0].level, *cases[i].record) << "case " << i;
    }
  }
}

// What waits for the next start is the file as its handling left it: written anew since, it is
// a new order.
TEST(FollowUpTest, KeptFileIsTheOneTheHandlingLeft) {
  TempDir dir;
  const fs::path path = dir.path() / "a.gdt";
  std::ofstream(path) << "x";
  const auto left = identify_file(path);
  ASSERT_TRUE(left);
  std::ofstream(path, std::ios::app) << "more";
  for (const auto outcome : {Outcome::Kept, Outcome::Undeletable}) {
    RetrySchedule retries;
    follow_up(HandledFile{path, outcome, left}, retries);
    EXPECT_TRUE(retries.kept(path, left));
    EXPECT_FALSE(retries.kept(path, identify_file(path)));
  }
}

// A file found open for writing: remembered for its writer's close, and looked at again a few
// seconds later, then less and less often while it stays open.
TEST(FollowUpTest, FileBeingWrittenIsLookedAtAgainSoon) {
  const fs::path path = "/g/a.gdt";
  RetrySchedule retries;
  const auto before = RetrySchedule::Clock::now();
  follow_up(HandledFile{path, Outcome::Writing}, retries);
  EXPECT_TRUE(retries.is_being_written(path));
  ASSERT_TRUE(retries.next_due());
  EXPECT_GE(*retries.next_due() - before, kWriterLook);
  EXPECT_LT(*retries.next_due() - before, RetrySchedule::kFirstWait);
  follow_up(HandledFile{path, Outcome::Writing}, retries, 40s);
  EXPECT_GE(*retries.next_due() - before, 60s);
  follow_up(HandledFile{path, Outcome::Finished}, retries);
  EXPECT_FALSE(retries.is_being_written(path));
  EXPECT_TRUE(retries.empty());
}

TEST(RetryScheduleTest, WaitsDoubleUpToAQuarterOfAnHour) {
  RetrySchedule retries;
  const auto now = RetrySchedule::Clock::now();
  std::optional<std::chrono::seconds> wait;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    wait = retries.schedule("/g/a.gdt", wait, now);
    waits.push_back(static_cast<long>(wait->count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{60, 120, 240, 480, 900, 900, 900}));
  EXPECT_EQ(retries.next_due(), now + 900s);
  EXPECT_TRUE(retries.take_due(now + 899s).empty());
  const auto due = retries.take_due(now + 900s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].waited, 900s);
  EXPECT_TRUE(retries.empty());
  EXPECT_FALSE(retries.next_due());
}

// A test build's first wait starts the doubling; a retry put back keeps the wait it had.
TEST(RetryScheduleTest, FirstWaitStartsTheDoublingAndPutBackKeepsTheWait) {
  RetrySchedule retries(3s);
  const auto now = RetrySchedule::Clock::now();
  EXPECT_EQ(retries.schedule("/g/a.gdt", std::nullopt, now), 3s);
  EXPECT_EQ(retries.schedule("/g/a.gdt", 3s, now), 6s);
  auto due = retries.take_due(now + 6s);
  ASSERT_EQ(due.size(), 1u);
  retries.put_back(due[0], now + 10s);
  EXPECT_EQ(retries.next_due(), now + 16s);
  EXPECT_EQ(retries.paths(), std::vector<fs::path>{"/g/a.gdt"});
  due = retries.take_due(now + 16s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].waited, 6s);
}

class MonitoringWithWatcherTest : public testing::RecoveringWatcherTest {};

TEST_F(MonitoringWithWatcherTest, NewGdtFileInTheWatchedDirectoryIsHandled) {
  TempDir dir;
  auto parts = create_watcher(dir.path());
  ASSERT_TRUE(parts.has_value()) << debug_form(parts.error());
  auto [quit_tx, quit_rx] = make_channel<TrayMessage>(1);
  auto [stop_tx, stop_rx] = make_channel<StopCause>(1);
  RetrySchedule retries;
  LogCapture log(LevelFilter::Info);
  std::vector<fs::path> handled;
  auto loop = std::async(std::launch::async, [&] {
    run_monitoring_loop({quit_rx, parts->events, stop_rx}, dir.path(), retries,
                        finishing([&](const fs::path& path) {
                          handled.push_back(path);
                          // Lets a second, wrong handling of the same file show before the end.
                          std::this_thread::sleep_for(200ms);
                          quit_tx.send(TrayMessage::Quit);
                        }));
  });
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / "inner.gdt") << "x";
  std::ofstream(dir.path() / "note.txt") << "x";
  std::ofstream(dir.path() / "x.gdt") << "x";
  ASSERT_EQ(loop.wait_for(kDeadline), std::future_status::ready);
  // Written and closed by one writer: handed over once, with its writes folded in.
  EXPECT_EQ(handled, std::vector<fs::path>{dir.path() / "x.gdt"});
  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 2u);
  // Create(File) from inotify, Create(Any) from ReadDirectoryChangesW.
  EXPECT_TRUE(
      messages[0].rfind("GDT file created! Event { kind: Create(File), paths: [", 0) == 0 ||
      messages[0].rfind("GDT file created on Windows! Event { kind: Create(Any), paths: [", 0) == 0)
      << messages[0];
  EXPECT_EQ(messages.back(), "Normal exit (tray)");
}

}  // namespace
}  // namespace viduvorori
