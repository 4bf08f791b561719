// What every watcher promises, written once and run against the one this build has (the Linux
// and the Windows test program both hold it). Where the systems differ (the kinds of their
// reports, how to make the notification overflow), the system's test file tells: see
// testing/watcher_contract.hpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_form.hpp"
#include "support/path_text.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/testing/watch_testing.hpp"
#include "watch/testing/watcher_contract.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::collect;
using testing::collect_until;
using testing::event_of;
using testing::events_only;
using testing::forms_of;
using testing::is_rescan;
using testing::numbered;
using testing::quick_options;
using testing::TempDir;
using testing::without_repeats;
using testing::write_file;
namespace contract = testing::contract;

constexpr auto kDeadline = 5s;

// Debug forms --------------------------------------------------------------------------------

TEST(WatcherDebugFormTest, EventKinds) {
  const std::string attrs =
      "attr:tracker: None, attr:flag: None, attr:info: None, attr:source: None }";
  const auto renamed = [](RenameMode mode) {
    return ModifyKind{.type = ModifyKind::Type::Name, .rename = mode};
  };
  const struct {
    EventKind kind;
    std::string written;
  } cases[] = {
      {CreateKind::File, "Create(File)"},
      {CreateKind::Any, "Create(Any)"},
      {CreateKind::Folder, "Create(Folder)"},
      {renamed(RenameMode::To), "Modify(Name(To))"},
      {renamed(RenameMode::From), "Modify(Name(From))"},
      {renamed(RenameMode::Both), "Modify(Name(Both))"},
      {renamed(RenameMode::Any), "Modify(Name(Any))"},
      {ModifyKind{.type = ModifyKind::Type::Data}, "Modify(Data(Any))"},
      {ModifyKind{.type = ModifyKind::Type::Metadata}, "Modify(Metadata(Any))"},
      {ModifyKind{}, "Modify(Any)"},
      {CloseWriteKind{}, "Access(Close(Write))"},
      {RemoveKind::Any, "Remove(Any)"},
      {RemoveKind::File, "Remove(File)"},
      {RemoveKind::Folder, "Remove(Folder)"},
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

  Event both = event_of(ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::Both},
                        {"C:\\gdt\\a.tmp", "C:\\gdt\\\"a\".gdt"});
  both.tracker = 4711;
  both.rescan = true;
  EXPECT_EQ(debug_form(both),
            "Event { kind: Modify(Name(Both)), paths: [\"C:\\\\gdt\\\\a.tmp\", "
            "\"C:\\\\gdt\\\\\\\"a\\\".gdt\"], attr:tracker: Some(4711), attr:flag: Some(Rescan), "
            "attr:info: None, attr:source: None }");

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
       "Error { kind: Io(" + debug_form(IoError::from_os(2)) + "), paths: [\"/x\"] }"},
      {{WatcherError::WatchNotFound{}, {}}, "Error { kind: WatchNotFound, paths: [] }"},
      {{WatcherError::WatchNotFound{}, {"/a", "/b"}},
       "Error { kind: WatchNotFound, paths: [\"/a\", \"/b\"] }"},
      {{WatcherError::MaxFilesWatch{}, {"/g"}}, "Error { kind: MaxFilesWatch, paths: [\"/g\"] }"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(debug_form(cases[i].error), cases[i].written) << "case " << i;
  }
}

// Against the system's notification -----------------------------------------------------------

// A watcher on a directory of its own. A marker (a file written after the actions under test)
// shows when the watcher has reported them.
using DirWatcherContractTest = testing::WatcherTest;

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

// The watcher waits for room in a full channel: nothing is lost, nothing comes out of order.
TEST_F(DirWatcherContractTest, FullChannelMakesTheWatcherWaitWithoutLosingEvents) {
  constexpr int kFiles = 40;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(in_dir(numbered("f", i, ".gdt")));
    write_file(files.back());
  }
  std::this_thread::sleep_for(100ms);  // let the watcher fill the channel and wait on it
  const auto events = events_only(results_until_marker());
  std::vector<std::string> created;
  for (const auto& event : events) {
    ASSERT_EQ(event.paths.size(), 1u) << debug_form(event);
    ASSERT_NE(std::find(files.begin(), files.end(), event.paths[0]), files.end())
        << debug_form(event);
    if (debug_form(event) == contract::new_file_report(event.paths[0]).front()) {
      created.push_back(debug_form(event));
    }
  }
  ASSERT_EQ(created.size(), files.size());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(created[i], contract::new_file_report(files[i]).front()) << "file " << i;
  }
  // Where each file's report is fixed, the reports come file by file.
  if (const auto per_file = contract::events_per_new_file()) {
    ASSERT_EQ(events.size(), *per_file * files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::vector<WatchResult> report(events.begin() + i * *per_file,
                                            events.begin() + (i + 1) * *per_file);
      EXPECT_EQ(forms_of(report), contract::new_file_report(files[i])) << "file " << i;
    }
  }
}

TEST_F(DirWatcherContractTest, DoesNotReportInsideSubdirectories) {
  const auto sub = in_dir("d.gdt");
  fs::create_directory(sub);
  write_file(sub / "inner.gdt");
  fs::remove(sub / "inner.gdt");
  // The subdirectory itself may be reported as changed; nothing names what is inside.
  const auto forms = without_repeats(forms_until_marker());
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms[0], contract::folder_created(sub));
  const auto changed = contract::folder_changed(sub);
  for (std::size_t i = 1; i < forms.size(); ++i) {
    EXPECT_EQ(forms[i], changed.value_or("(no change of the folder)")) << "event " << i;
  }
}

// The debug forms of the events, their trackers numbered in the order they first appear: what
// the system numbers them is its own, which events share one is the contract.
std::vector<std::string> forms_with_trackers_in_order(const std::vector<WatchResult>& results) {
  std::vector<std::uint64_t> trackers;
  std::vector<std::string> forms;
  for (Event event : events_only(results)) {
    if (event.tracker) {
      auto found = std::find(trackers.begin(), trackers.end(), *event.tracker);
      if (found == trackers.end()) found = trackers.insert(trackers.end(), *event.tracker);
      event.tracker = static_cast<std::uint64_t>(found - trackers.begin()) + 1;
    }
    forms.push_back(debug_form(event));
  }
  return forms;
}

// A rename within the directory, then a file moved in from outside and out again.
TEST_F(DirWatcherContractTest, ReportsRenamesWithinAndMovesAcrossItsBorder) {
  const auto from = in_dir("x.tmp");
  const auto to = in_dir("x.gdt");
  write_file(from);
  results_until_marker();
  fs::rename(from, to);
  EXPECT_EQ(forms_with_trackers_in_order(results_until_marker()),
            contract::rename_report(from, to));

  const auto outside = outside_.path() / "in.gdt";
  const auto inside = in_dir("in.gdt");
  write_file(outside);
  fs::rename(outside, inside);
  fs::rename(inside, outside_.path() / "out.gdt");
  EXPECT_EQ(forms_with_trackers_in_order(results_until_marker()),
            contract::move_in_and_out_report(inside));
}

// A file is reported once its writer is done with it, so that whoever reacts to "created" reads
// the whole file, as the writer left it. Meanwhile other entries are reported as usual.
TEST_F(DirWatcherContractTest, FileStillOpenForWritingIsReportedOnceItsWriterIsDone) {
  const auto file = in_dir("slow.gdt");
  std::ofstream writer(file, std::ios::binary);
  writer << "01380006310\r\n" << std::flush;
  EXPECT_EQ(forms_until_marker(), std::vector<std::string>{});
  std::this_thread::sleep_for(150ms);  // several looks at the held file
  writer << "0143101Nachname\r\n" << std::flush;
  EXPECT_EQ(forms_until_marker(), std::vector<std::string>{});
  writer.close();
  const auto results = results_until_marker();
  EXPECT_EQ(without_repeats(forms_of(results)), contract::new_file_report(file));
  const auto written = identify_file(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size, 30u);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(std::get<Event>(results[0]).identity, written);
}

// The practice software reuses one name: an existing file written anew, in many pieces, is one
// change of its data once its writer is done, and the event names the file as the writer left
// it.
TEST_F(DirWatcherContractTest, RewrittenFileIsOneDataChangeOnceItsWriterIsDone) {
  const auto file = in_dir("again.gdt");
  write_file(file, "old");
  results_until_marker();
  std::uint64_t size = 0;
  {
    std::ofstream writer(file, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 16; ++i) {
      writer << "01380006301\r\n" << std::flush;
      size += 13;
      if (i % 4 == 3) std::this_thread::sleep_for(60ms);  // the held file is looked at again
    }
  }
  const auto results = results_until_marker();
  EXPECT_EQ(forms_of(results), contract::rewrite_report(file));
  const auto written = identify_file(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size, size);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(std::get<Event>(results[0]).identity, written);
}

// A writer that pauses for seconds is still a writer: nothing is reported while it has the file
// open.
TEST_F(DirWatcherContractTest, WriterThatPausesKeepsTheFileHeld) {
  const auto file = in_dir("pausing.gdt");
  std::ofstream writer(file, std::ios::binary);
  writer << "01380006301" << std::flush;
  const auto meanwhile = events_only(collect(
      *events_, [](const std::vector<Event>&) { return false; }, 3s));
  EXPECT_TRUE(meanwhile.empty()) << debug_form(meanwhile.front());
  writer << "\r\n" << std::flush;
  writer.close();
  EXPECT_EQ(without_repeats(forms_until_marker()), contract::new_file_report(file));
}

// Keeping the watch -------------------------------------------------------------------------

class DirWatcherContractRecoveryTest : public testing::RecoveringWatcherTest {
 protected:
  // The results up to the first that names `file` alone; fails without one.
  std::vector<WatchResult> until_reported(const fs::path& file) {
    auto results = collect_until(*events_, [&](const WatchResult& result) {
      const auto* event = std::get_if<Event>(&result);
      return event && event->paths == std::vector<fs::path>{file};
    });
    EXPECT_FALSE(results.empty()) << "nothing came";
    return results;
  }
};

// An overflow of the system's notification hides changes: the watcher asks for a scan and goes
// on reporting.
TEST_F(DirWatcherContractRecoveryTest, OverflowAsksForAScanAndTheWatchGoesOn) {
  start();
  contract::overflow_notification(dir_);
  const auto results = collect_until(*events_, is_rescan, 60s);
  ASSERT_FALSE(results.empty());
  ASSERT_TRUE(is_rescan(results.back())) << forms_of(results).back();
  EXPECT_EQ(forms_of({results.back()}).back(),
            "Event { kind: Other, paths: [], attr:tracker: None, attr:flag: Some(Rescan), "
            "attr:info: None, attr:source: None }");
  const auto after = dir_ / "after.gdt";
  write_file(after);
  const auto reported = until_reported(after);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(forms_of({reported.back()}).back(), contract::new_file_report(after).front());
}

// On a network file system the directory is also listed; a file that the notification
// reported is not reported a second time by a listing.
TEST_F(DirWatcherContractRecoveryTest, ListedDirectoryReportsAFileOnce) {
  start(quick_options(true));
  const auto file = dir_ / "x.gdt";
  write_file(file);
  const auto first = until_reported(file);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(forms_of({first.back()}).back(), contract::new_file_report(file).front());
  std::this_thread::sleep_for(1s);  // ten listings: a second report would show by now
  const auto marker = dir_ / "marker";
  write_file(marker);
  for (const auto& result : until_reported(marker)) {
    const auto* event = std::get_if<Event>(&result);
    EXPECT_FALSE(event && std::holds_alternative<CreateKind>(event->kind) &&
                 event->paths == std::vector<fs::path>{file})
        << "reported twice: " << debug_form(*event);
  }
}

// Registration ------------------------------------------------------------------------------

TEST(DirWatcherContractErrorTest, MissingDirectoryIsARegistrationError) {
  TempDir dir;
  const struct {
    fs::path directory;
    bool parent_missing;
  } cases[] = {
      {dir.path() / "missing", false},
      {dir.path() / "missing" / "sub", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto parts = create_watcher(cases[i].directory);
    ASSERT_FALSE(parts.has_value()) << "case " << i;
    const auto* io = std::get_if<IoError>(&parts.error().kind);
    ASSERT_NE(io, nullptr) << "case " << i << ": " << debug_form(parts.error());
    const int code = contract::missing_directory_code(cases[i].parent_missing);
    EXPECT_EQ(io->os_code(), code) << "case " << i;
    EXPECT_EQ(io->kind(), ErrorKind::NotFound) << "case " << i;
    EXPECT_EQ(debug_form(parts.error()), "Error { kind: Io(" + debug_form(IoError::from_os(code)) +
                                             "), paths: [" + debug_form(cases[i].directory) + "] }")
        << "case " << i;
  }
}

TEST(DirWatcherContractErrorTest, AFileIsNoDirectoryToWatch) {
  TempDir dir;
  const auto file = dir.path() / "file";
  write_file(file);
  std::vector<fs::path> refused{file / "sub"};
  if (!contract::watches_a_file()) refused.push_back(file);
  for (const auto& path : refused) {
    const auto parts = create_watcher(path);
    ASSERT_FALSE(parts.has_value()) << path;
    const auto* io = std::get_if<IoError>(&parts.error().kind);
    ASSERT_NE(io, nullptr) << debug_form(parts.error());
    EXPECT_EQ(parts.error().paths, std::vector<fs::path>{path});
    if (const auto kind = contract::path_through_a_file_kind(); kind && path != file) {
      EXPECT_EQ(io->kind(), *kind) << path;
    }
  }
}

}  // namespace
}  // namespace viduvorori
