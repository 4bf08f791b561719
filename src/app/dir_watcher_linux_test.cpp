#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dir_watcher.hpp"
#include "app/monitoring.hpp"
#include "app/testing/watch_testing.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedRecord;
using testing::collect;
using testing::collect_until;
using testing::event_of;
using testing::events_only;
using testing::is_rescan;
using testing::LogCapture;
using testing::numbered;
using testing::quick_options;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

fs::path in(const fs::path& dir, const char* name) { return dir / name; }

// Debug forms ------------------------------------------------------------------------------

ModifyKind name_change(RenameMode mode) {
  return ModifyKind{.type = ModifyKind::Type::Name, .rename = mode};
}

TEST(WatcherDebugFormTest, EventKinds) {
  const std::string attrs =
      "attr:tracker: None, attr:flag: None, attr:info: None, attr:source: None }";
  const struct {
    EventKind kind;
    std::string written;
  } cases[] = {
      {CreateKind::File, "Create(File)"},
      {CreateKind::Any, "Create(Any)"},
      {CreateKind::Folder, "Create(Folder)"},
      {name_change(RenameMode::To), "Modify(Name(To))"},
      {name_change(RenameMode::Both), "Modify(Name(Both))"},
      {ModifyKind{.type = ModifyKind::Type::Data, .data = DataChange::Any}, "Modify(Data(Any))"},
      {ModifyKind{.type = ModifyKind::Type::Data, .data = DataChange::Content},
       "Modify(Data(Content))"},
      {ModifyKind{.type = ModifyKind::Type::Metadata, .metadata = MetadataKind::WriteTime},
       "Modify(Metadata(WriteTime))"},
      {ModifyKind{}, "Modify(Any)"},
      {ModifyKind{.type = ModifyKind::Type::Other}, "Modify(Other)"},
      {AccessKind{.type = AccessKind::Type::Close, .mode = AccessMode::Write},
       "Access(Close(Write))"},
      {AccessKind{.type = AccessKind::Type::Open, .mode = AccessMode::Execute},
       "Access(Open(Execute))"},
      {AccessKind{.type = AccessKind::Type::Read}, "Access(Read)"},
      {RemoveKind::Any, "Remove(Any)"},
      {RemoveKind::Folder, "Remove(Folder)"},
      {AnyKind{}, "Any"},
      {OtherKind{}, "Other"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(debug_form(event_of(cases[i].kind, {"/tmp/x.gdt"})),
              "Event { kind: " + cases[i].written + ", paths: [\"/tmp/x.gdt\"], " + attrs)
        << "case " << i;
  }
}

TEST(WatcherDebugFormTest, PathsAndAttributes) {
  EXPECT_EQ(debug_form(event_of(CreateKind::File, {"/tmp/x.gdt"})),
            "Event { kind: Create(File), paths: [\"/tmp/x.gdt\"], attr:tracker: None, "
            "attr:flag: None, attr:info: None, attr:source: None }");

  Event both = event_of(name_change(RenameMode::Both), {"C:\\gdt\\a.tmp", "C:\\gdt\\\"a\".gdt"});
  both.tracker = 4711;
  both.flag = EventFlag::Rescan;
  both.info = "in\"fo";
  both.source = "src";
  EXPECT_EQ(debug_form(both),
            "Event { kind: Modify(Name(Both)), paths: [\"C:\\\\gdt\\\\a.tmp\", "
            "\"C:\\\\gdt\\\\\\\"a\\\".gdt\"], attr:tracker: Some(4711), attr:flag: Some(Rescan), "
            "attr:info: Some(\"in\\\"fo\"), attr:source: Some(\"src\") }");

  EXPECT_EQ(debug_form(event_of(OtherKind{}, {})),
            "Event { kind: Other, paths: [], attr:tracker: None, attr:flag: None, "
            "attr:info: None, attr:source: None }");
}

TEST(WatcherDebugFormTest, Errors) {
  const struct {
    WatcherError error;
    std::string written;
  } cases[] = {
      {{IoError::from_os(2), {"/x"}},
       "Error { kind: Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" }), "
       "paths: [\"/x\"] }"},
      {{WatcherError::Generic{"bad \"thing\""}, {}},
       "Error { kind: Generic(\"bad \\\"thing\\\"\"), paths: [] }"},
      {{WatcherError::PathNotFound{}, {"/a", "/b"}},
       "Error { kind: PathNotFound, paths: [\"/a\", \"/b\"] }"},
      {{WatcherError::WatchNotFound{}, {}}, "Error { kind: WatchNotFound, paths: [] }"},
      {{WatcherError::InvalidConfig{}, {}}, "Error { kind: InvalidConfig, paths: [] }"},
      {{WatcherError::MaxFilesWatch{}, {"/g"}}, "Error { kind: MaxFilesWatch, paths: [\"/g\"] }"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(debug_form(cases[i].error), cases[i].written) << "case " << i;
  }
}

// Against the kernel -----------------------------------------------------------------------

// Collects events until one concerns `marker` (a file created after the actions under test).
std::vector<Event> events_until_marker(Receiver<WatchResult>& events, const fs::path& marker) {
  write_file(marker);
  auto results = collect(events, [&](const std::vector<Event>& seen) {
    return !seen.empty() && seen.back().paths == std::vector<fs::path>{marker} &&
           std::holds_alternative<AccessKind>(seen.back().kind);
  });
  auto all = events_only(results);
  std::vector<Event> before;
  for (auto& event : all) {
    if (event.paths == std::vector<fs::path>{marker}) break;
    before.push_back(std::move(event));
  }
  return before;
}

std::vector<std::string> kinds_and_paths(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    Event plain = event;
    plain.tracker.reset();
    out.push_back(debug_form(plain));
  }
  return out;
}

std::string plain_form(EventKind kind, std::vector<fs::path> paths) {
  return debug_form(event_of(std::move(kind), std::move(paths)));
}

// What one writer that creates, writes and closes `file` gives: its creation with the writes
// folded in, then the close.
std::vector<std::string> created_and_closed(const fs::path& file) {
  return {
      plain_form(CreateKind::File, {file}),
      plain_form(AccessKind{.type = AccessKind::Type::Close, .mode = AccessMode::Write}, {file})};
}

class DirWatcherTest : public testing::WatcherTest {};

// A new file's writes are folded into its creation: one event that a handling reacts to.
TEST_F(DirWatcherTest, ReportsCreateAndCloseWithTheWritesFolded) {
  const auto file = in_dir("x.gdt");
  write_file(file, "8000");
  const auto events = events_until_marker(*events_, in_dir("marker"));
  EXPECT_EQ(kinds_and_paths(events), created_and_closed(file));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().identity, identify_file(file));
}

// A file that existed and is written anew gives one Modify(Data) once its writer is done,
// however many writes it took; the event names the file as it was then.
TEST_F(DirWatcherTest, RewrittenFileGivesOneDataChangeWhenItsWriterIsDone) {
  const auto file = in_dir("again.gdt");
  write_file(file, "old");
  events_until_marker(*events_, in_dir("marker1"));
  {
    std::ofstream writer(file, std::ios::trunc);
    for (int i = 0; i < 16; ++i) writer << "01380006301\r\n" << std::flush;
  }
  const auto events = events_until_marker(*events_, in_dir("marker2"));
  EXPECT_EQ(kinds_and_paths(events),
            (std::vector<std::string>{
                plain_form(ModifyKind{.type = ModifyKind::Type::Data}, {file}),
                plain_form(AccessKind{.type = AccessKind::Type::Close, .mode = AccessMode::Write},
                           {file}),
            }));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.front().identity);
  EXPECT_EQ(events.front().identity->size, 16u * 13u);
}

// A file is reported once its writer has closed it, so that whoever reacts to "created" reads
// the whole file. Meanwhile other entries are reported as usual.
TEST_F(DirWatcherTest, FileBeingWrittenIsReportedWhenItsWriterClosesIt) {
  const auto file = in_dir("slow.gdt");
  std::ofstream writer(file);
  writer << "01380006301" << std::flush;
  const auto other = in_dir("other.txt");
  write_file(other);
  const auto meanwhile = events_only(collect(*events_, [&](const std::vector<Event>& seen) {
    return !seen.empty() && std::holds_alternative<AccessKind>(seen.back().kind);
  }));
  for (const auto& event : meanwhile) {
    EXPECT_EQ(event.paths, std::vector<fs::path>{other}) << debug_form(event);
  }
  EXPECT_FALSE(meanwhile.empty());

  writer << "\r\n" << std::flush;
  writer.close();
  const auto events = events_until_marker(*events_, in_dir("marker"));
  EXPECT_EQ(kinds_and_paths(events), created_and_closed(file));
}

// A writer that pauses longer than the quiet while is still a writer: nothing is reported
// while it has the file open.
TEST_F(DirWatcherTest, WriterThatPausesKeepsTheFileHeld) {
  const auto file = in_dir("pausing.gdt");
  std::ofstream writer(file);
  writer << "01380006301" << std::flush;
  const auto meanwhile = events_only(collect(
      *events_, [](const std::vector<Event>&) { return false; }, 3s));
  EXPECT_TRUE(meanwhile.empty()) << debug_form(meanwhile.front());
  writer << "\r\n" << std::flush;
  writer.close();
  const auto events = events_until_marker(*events_, in_dir("marker"));
  EXPECT_EQ(kinds_and_paths(events), created_and_closed(file));
}

// A file that is created without a writer that closes it (a hard link) is reported after a
// quiet while all the same.
TEST_F(DirWatcherTest, CreatedFileWithoutAWriterIsReportedAfterAQuietWhile) {
  const auto original = outside_.path() / "original.gdt";
  write_file(original);
  fs::create_hard_link(original, in_dir("linked.gdt"));
  const auto start = std::chrono::steady_clock::now();
  const auto events =
      events_only(collect(*events_, [](const std::vector<Event>& seen) { return !seen.empty(); }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(kinds_and_paths(events),
            (std::vector<std::string>{plain_form(CreateKind::File, {in_dir("linked.gdt")})}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(DirWatcherTest, ReportsMetadataChangeAndRemoval) {
  const auto file = in_dir("a.txt");
  write_file(file);
  events_until_marker(*events_, in_dir("marker1"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(file);
  const auto events = events_until_marker(*events_, in_dir("marker2"));
  // marker1's own close may still be in the channel; skip what concerns it.
  std::vector<Event> relevant;
  for (const auto& event : events) {
    if (event.paths != std::vector<fs::path>{in_dir("marker1")}) relevant.push_back(event);
  }
  EXPECT_EQ(kinds_and_paths(relevant),
            (std::vector<std::string>{
                plain_form(ModifyKind{.type = ModifyKind::Type::Metadata}, {file}),
                plain_form(RemoveKind::File, {file}),
            }));
}

TEST_F(DirWatcherTest, ReportsFoldersAsFolders) {
  const auto sub = in_dir("d.gdt");
  fs::create_directory(sub);
  fs::remove(sub);
  EXPECT_EQ(kinds_and_paths(events_until_marker(*events_, in_dir("marker"))),
            (std::vector<std::string>{plain_form(CreateKind::Folder, {sub}),
                                      plain_form(RemoveKind::Folder, {sub})}));
}

TEST_F(DirWatcherTest, RenameWithinReportsBothHalvesAndTheWholeWithOneTracker) {
  const auto from = in_dir("x.tmp");
  const auto to = in_dir("x.gdt");
  write_file(from);
  events_until_marker(*events_, in_dir("marker1"));
  fs::rename(from, to);
  auto events = events_until_marker(*events_, in_dir("marker2"));
  std::erase_if(events, [&](const Event& e) { return e.paths[0] == in_dir("marker1"); });
  ASSERT_EQ(kinds_and_paths(events),
            (std::vector<std::string>{plain_form(name_change(RenameMode::From), {from}),
                                      plain_form(name_change(RenameMode::To), {to}),
                                      plain_form(name_change(RenameMode::Both), {from, to})}));
  ASSERT_TRUE(events[0].tracker.has_value());
  EXPECT_EQ(events[1].tracker, events[0].tracker);
  EXPECT_EQ(events[2].tracker, events[0].tracker);
}

TEST_F(DirWatcherTest, RenameInAndOutReportOneHalfEach) {
  const auto outside = outside_.path() / "in.gdt";
  const auto inside = in_dir("in.gdt");
  write_file(outside);
  fs::rename(outside, inside);
  fs::rename(inside, outside_.path() / "out.gdt");
  const auto events = events_until_marker(*events_, in_dir("marker"));
  ASSERT_EQ(kinds_and_paths(events),
            (std::vector<std::string>{plain_form(name_change(RenameMode::To), {inside}),
                                      plain_form(name_change(RenameMode::From), {inside})}));
  EXPECT_TRUE(events[0].tracker.has_value());
  EXPECT_TRUE(events[1].tracker.has_value());
  EXPECT_NE(events[0].tracker, events[1].tracker);
}

TEST_F(DirWatcherTest, DoesNotReportInsideSubdirectories) {
  const auto sub = in_dir("sub");
  fs::create_directory(sub);
  write_file(sub / "inner.gdt");
  fs::remove(sub / "inner.gdt");
  const auto events = events_until_marker(*events_, in_dir("marker"));
  EXPECT_EQ(kinds_and_paths(events),
            (std::vector<std::string>{plain_form(CreateKind::Folder, {sub})}));
}

TEST_F(DirWatcherTest, ReportsRemovalOfTheWatchedDirectoryItself) {
  fs::remove(dir_.path());
  const auto results = collect(*events_, [&](const std::vector<Event>& seen) {
    return !seen.empty() && std::holds_alternative<RemoveKind>(seen.back().kind);
  });
  const auto events = events_only(results);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(kinds_and_paths({events.back()}),
            (std::vector<std::string>{plain_form(RemoveKind::Any, {dir_.path()})}));
}

TEST_F(DirWatcherTest, FullChannelMakesTheWatcherWaitWithoutLosingEvents) {
  constexpr int kFiles = 40;  // 40 creations, each with its close (the write folded): 80
  for (int i = 0; i < kFiles; ++i) write_file(in_dir(numbered("f", i, ".gdt")));
  // Give the watcher time to fill the channel and block on it.
  std::this_thread::sleep_for(100ms);
  const auto results =
      collect(*events_, [&](const std::vector<Event>& seen) { return seen.size() >= 2 * kFiles; });
  const auto events = events_only(results);
  ASSERT_EQ(events.size(), 2u * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const auto file = in_dir(numbered("f", i, ".gdt"));
    EXPECT_EQ(debug_form(events[2 * i]), plain_form(CreateKind::File, {file})) << "file " << i;
  }
}

// Keeping the watch -------------------------------------------------------------------------

class DirWatcherRecoveryTest : public testing::RecoveringWatcherTest {
 protected:
  // The results up to and including the first for which `done` holds; fails without one.
  std::vector<WatchResult> until(const std::function<bool(const WatchResult&)>& done) {
    auto results = collect_until(*events_, done);
    EXPECT_TRUE(!results.empty() && done(results.back())) << "nothing came";
    return results;
  }
  std::vector<WatchResult> until_created(const fs::path& file) {
    return until([&](const WatchResult& result) {
      const auto* event = std::get_if<Event>(&result);
      return event && event->paths == std::vector<fs::path>{file} &&
             event->kind == EventKind{CreateKind::File};
    });
  }
};

const WatcherError* error_in(const std::vector<WatchResult>& results) {
  for (const auto& result : results) {
    if (const auto* error = std::get_if<WatcherError>(&result)) return error;
  }
  return nullptr;
}

// Removed or moved away, the directory is reported gone and registered again once it is
// back; the watcher asks for a scan, since what happened meanwhile was not seen, and then
// reports as before. What happens in the directory that moved away is not reported.
TEST_F(DirWatcherRecoveryTest, DirectoryGoneAndBackIsWatchedAgain) {
  const struct {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& outside)> take_away;
  } cases[] = {
      {"removed", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); }},
      {"moved away",
       [](const fs::path& dir, const fs::path& outside) { fs::rename(dir, outside / "moved"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove_all(outside_.path() / "moved");
    start();
    write_file(in(dir_, "before.txt"));
    until_created(in(dir_, "before.txt"));
    test.take_away(dir_, outside_.path());

    const auto gone =
        until([](const WatchResult& r) { return std::holds_alternative<WatcherError>(r); });
    const WatcherError* error = error_in(gone);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(debug_form(*error),
              "Error { kind: Io(Os { code: 2, kind: NotFound, message: \"No "
              "such file or directory\" }), paths: [" +
                  debug_form(dir_.string()) + "] }");
    if (fs::exists(outside_.path() / "moved")) write_file(outside_.path() / "moved" / "lost.gdt");

    fs::create_directory(dir_);
    write_file(in(dir_, "present.gdt"));  // before or after the registration: the scan finds it
    auto seen = until(is_rescan);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::get<Event>(seen.back()).paths, std::vector<fs::path>{dir_});
    write_file(in(dir_, "after.gdt"));
    for (auto& result : until_created(in(dir_, "after.gdt"))) seen.push_back(std::move(result));
    for (const auto& event : events_only(seen)) {
      EXPECT_EQ(debug_form(event).find("lost.gdt"), std::string::npos) << debug_form(event);
    }

    watcher_.reset();
    events_.reset();
    fs::remove_all(dir_);
  }
}

// An overflow of the kernel's queue hides changes: the watcher asks for a scan and goes on
// reporting. The queue overflows while the watcher waits for room in a full channel.
TEST_F(DirWatcherRecoveryTest, OverflowAsksForAScanAndTheWatchGoesOn) {
  start();
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  const fs::path files[] = {in(dir_, "a.txt"), in(dir_, "b.txt")};
  for (const auto& file : files) write_file(file);
  std::this_thread::sleep_for(100ms);  // the watcher is now waiting for room
  // Alternating files: the kernel folds a change into the one before only when they are alike.
  for (int i = 0; i < queue_limit + 4096; ++i) {
    fs::permissions(files[i % 2], (i / 2) % 2 ? fs::perms::owner_all
                                              : fs::perms::owner_read | fs::perms::owner_write);
  }
  const auto results = collect_until(*events_, is_rescan, 60s);
  ASSERT_FALSE(results.empty());
  ASSERT_TRUE(is_rescan(results.back()));
  EXPECT_EQ(debug_form(std::get<Event>(results.back())),
            "Event { kind: Other, paths: [], attr:tracker: None, attr:flag: Some(Rescan), "
            "attr:info: None, attr:source: None }");
  write_file(in(dir_, "after.gdt"));
  until_created(in(dir_, "after.gdt"));
}

// On a network file system the directory is also listed; a file that the notification
// reported is not reported a second time by a listing.
TEST_F(DirWatcherRecoveryTest, ListedDirectoryReportsAFileOnce) {
  start(quick_options(true));
  write_file(in(dir_, "x.gdt"));
  until_created(in(dir_, "x.gdt"));
  std::this_thread::sleep_for(1s);  // ten listings: a second report would show by now
  write_file(in(dir_, "marker"));
  const auto results = until_created(in(dir_, "marker"));
  for (const auto& result : results) {
    const auto* event = std::get_if<Event>(&result);
    EXPECT_FALSE(event && event->kind == EventKind{CreateKind::File} &&
                 event->paths == std::vector<fs::path>{in(dir_, "x.gdt")})
        << "reported twice";
  }
}

// A listed directory whose path comes to name another directory without a word from inotify
// (a share mounted again over its empty place; here a symbolic link turned elsewhere) is
// registered anew, and the watcher asks for a scan.
TEST_F(DirWatcherRecoveryTest, ListedDirectoryReplacedUnderItsPathIsWatchedAgain) {
  const fs::path first = outside_.path() / "first";
  const fs::path second = outside_.path() / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  fs::create_directory_symlink(first, dir_);
  start(quick_options(true));

  fs::create_directory_symlink(second, parent_.path() / "turned");
  fs::rename(parent_.path() / "turned", dir_);
  const auto results = until(is_rescan);
  const WatcherError* error = error_in(results);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(debug_form(*error),
            "Error { kind: WatchNotFound, paths: [" + debug_form(dir_.string()) + "] }");
  write_file(second / "x.gdt");
  until_created(in(dir_, "x.gdt"));
}

// The monitoring loop with the watcher, the GDT directory removed and created again: the loss
// is logged, the files found when it is back are handled, and so are the files written after.
TEST_F(DirWatcherRecoveryTest, MonitoringLoopHandlesWhatIsThereOnceTheDirectoryIsBack) {
  start();
  const fs::path& dir = dir_;
  auto [quit_tx, quit_rx] = make_channel<TrayMessage>(1);
  auto [stop_tx, stop_rx] = make_channel<StopCause>(1);
  RetrySchedule retries;
  LogCapture log(LevelFilter::Info);
  std::mutex mutex;
  std::vector<fs::path> handled;
  auto loop = std::async(std::launch::async, [&] {
    run_monitoring_loop({quit_rx, *events_, stop_rx}, dir, retries,
                        [&](const fs::path& path, const std::optional<FileIdentity>&) {
                          std::lock_guard lock(mutex);
                          handled.push_back(path);
                          fs::remove(path);
                          return Outcome::Finished;
                        });
  });
  const auto handled_so_far = [&] {
    std::lock_guard lock(mutex);
    return handled.size();
  };

  fs::remove_all(dir);
  ASSERT_TRUE(wait_for([&] {
    return !log.messages().empty() && log.messages().back().starts_with("watch error: ");
  })) << ::testing::PrintToString(log.messages());
  fs::create_directory(dir);
  std::ofstream(dir / "present.gdt") << "x";
  ASSERT_TRUE(wait_for([&] { return handled_so_far() == 1; }));
  std::ofstream(dir / "after.gdt") << "x";
  ASSERT_TRUE(wait_for([&] { return handled_so_far() == 2; }));
  quit_tx.send(TrayMessage::Quit);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(handled, (std::vector<fs::path>{dir / "present.gdt", dir / "after.gdt"}));
  EXPECT_THAT(log.records(),
              ::testing::Contains(CapturedRecord{
                  Level::Warn, std::string(kTarget),
                  "watch error: Error { kind: Io(Os { code: 2, kind: NotFound, message: \"No "
                  "such file or directory\" }), paths: [" +
                      debug_form(dir.string()) + "] }"}));
}

TEST(DirWatcherErrorTest, MissingDirectoryIsARegistrationError) {
  TempDir dir;
  const auto missing = dir.path() / "missing";
  const auto parts = create_watcher(missing);
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(debug_form(parts.error()),
            "Error { kind: Io(Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }), paths: [" +
                debug_form(missing.string()) + "] }");
}

TEST(DirWatcherErrorTest, PathThroughAFileIsARegistrationError) {
  TempDir dir;
  write_file(dir.path() / "file");
  const auto parts = create_watcher(dir.path() / "file" / "sub");
  ASSERT_FALSE(parts.has_value());
  const auto* io = std::get_if<IoError>(&parts.error().kind);
  ASSERT_NE(io, nullptr) << debug_form(parts.error());
  EXPECT_EQ(io->kind(), ErrorKind::NotADirectory);
}

}  // namespace
}  // namespace viduvorori
