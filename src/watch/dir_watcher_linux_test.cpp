#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_form.hpp"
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
using testing::is_rescan;
using testing::quick_options;
using testing::write_file;

fs::path in(const fs::path& dir, const char* name) { return dir / name; }

// Against the kernel -----------------------------------------------------------------------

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

// The debug form of an event with the tracker `tracker`.
std::string tracked_form(EventKind kind, std::vector<fs::path> paths, std::uint64_t tracker) {
  Event event = event_of(std::move(kind), std::move(paths));
  event.tracker = tracker;
  return debug_form(event);
}

ModifyKind name_change(RenameMode mode) {
  return ModifyKind{.type = ModifyKind::Type::Name, .rename = mode};
}

// What one writer that creates, writes and closes `file` gives: its creation with the writes
// folded in, then the close.
std::vector<std::string> created_and_closed(const fs::path& file) {
  return {plain_form(CreateKind::File, {file}), plain_form(CloseWriteKind{}, {file})};
}

class DirWatcherTest : public testing::WatcherTest {};

// A new file's writes are folded into its creation: one event that a handling reacts to.
TEST_F(DirWatcherTest, ReportsCreateAndCloseWithTheWritesFolded) {
  const auto file = in_dir("x.gdt");
  write_file(file, "8000");
  const auto events = events_only(results_until_marker());
  EXPECT_EQ(kinds_and_paths(events), created_and_closed(file));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().identity, identify_file(file));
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
  results_until_marker();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(file);
  EXPECT_EQ(kinds_and_paths(events_only(results_until_marker())),
            (std::vector<std::string>{
                plain_form(ModifyKind{.type = ModifyKind::Type::Metadata}, {file}),
                plain_form(RemoveKind::File, {file}),
            }));
}

TEST_F(DirWatcherTest, ReportsFoldersAsFolders) {
  const auto sub = in_dir("d.gdt");
  fs::create_directory(sub);
  fs::remove(sub);
  EXPECT_EQ(kinds_and_paths(events_only(results_until_marker())),
            (std::vector<std::string>{plain_form(CreateKind::Folder, {sub}),
                                      plain_form(RemoveKind::Folder, {sub})}));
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
  // A file in the directory that some process keeps open (the program's own lock file): the
  // kernel reports the directory's removal only once it is closed.
  std::ofstream held;
  const struct {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& outside)> take_away;
  } cases[] = {
      {"removed", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); }},
      {"removed with a file held open in it",
       [&held](const fs::path& dir, const fs::path&) {
         held.open(dir / ".held.lock");
         fs::remove_all(dir);
       }},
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
    if (held.is_open()) held.close();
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

}  // namespace

// What the watcher contract needs to know of inotify --------------------------------------------

namespace testing::contract {

std::vector<std::string> new_file_report(const fs::path& file) { return created_and_closed(file); }

// One data change for the writes, then the close.
std::vector<std::string> rewrite_report(const fs::path& file) {
  return {plain_form(ModifyKind{.type = ModifyKind::Type::Data}, {file}),
          plain_form(CloseWriteKind{}, {file})};
}

// inotify tells both halves of a rename within and then the whole, under the one tracker of the
// move; a move across the border is one half, with a tracker of its own each.
std::vector<std::string> rename_report(const fs::path& from, const fs::path& to) {
  return {tracked_form(name_change(RenameMode::From), {from}, 1),
          tracked_form(name_change(RenameMode::To), {to}, 1),
          tracked_form(name_change(RenameMode::Both), {from, to}, 1)};
}

std::vector<std::string> move_in_and_out_report(const fs::path& inside) {
  return {tracked_form(name_change(RenameMode::To), {inside}, 1),
          tracked_form(name_change(RenameMode::From), {inside}, 2)};
}

// The close comes last: the creation is held back until then.
bool reports_new_file(const Event& event, const fs::path& file) {
  return event.paths == std::vector<fs::path>{file} &&
         std::holds_alternative<CloseWriteKind>(event.kind);
}

std::optional<std::size_t> events_per_new_file() { return 2; }

std::string folder_created(const fs::path& folder) {
  return plain_form(CreateKind::Folder, {folder});
}

// inotify reports nothing of the folder when something inside it changes.
std::optional<std::string> folder_changed(const fs::path&) { return std::nullopt; }

// The kernel's queue overflows while the watcher waits for room in a full channel: changes of
// the permissions of two files, alternating (the kernel folds a change into the one before only
// when they are alike).
void overflow_notification(const fs::path& dir) {
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  const fs::path files[] = {dir / "a.txt", dir / "b.txt"};
  for (const auto& file : files) write_file(file);
  std::this_thread::sleep_for(100ms);  // the watcher is now waiting for room
  for (int i = 0; i < queue_limit + 4096; ++i) {
    fs::permissions(files[i % 2], (i / 2) % 2 ? fs::perms::owner_all
                                              : fs::perms::owner_read | fs::perms::owner_write);
  }
}

// ENOENT, whichever component is missing.
int missing_directory_code(bool) { return ENOENT; }

bool watches_a_file() { return true; }

std::optional<ErrorKind> path_through_a_file_kind() { return ErrorKind::NotADirectory; }

}  // namespace testing::contract
}  // namespace viduvorori
