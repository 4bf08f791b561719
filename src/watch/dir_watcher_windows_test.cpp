// The watcher against the system's change notification (ReadDirectoryChangesW): the five
// kinds Windows reports, one path each, no attributes.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/debug_form.hpp"
#include "support/scoped_handle_windows.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/testing/watch_testing.hpp"
#include "watch/testing/watcher_contract.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::event_of;
using testing::forms_of;
using testing::numbered;
using testing::without_repeats;
using testing::write_file;

std::string form(EventKind kind, const fs::path& path) {
  return debug_form(event_of(std::move(kind), {path}));
}

const EventKind kCreated = CreateKind::Any;
const EventKind kRemoved = RemoveKind::Any;
const EventKind kModified = ModifyKind{};
// A change that altered the file's size or write time since it was last reported.
const EventKind kWritten = ModifyKind{.type = ModifyKind::Type::Data};
const EventKind kRenamedFrom =
    ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::From};
const EventKind kRenamedTo = ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::To};

class DirWatcherWindowsTest : public testing::WatcherTest {};

// No wait between the start and the first change: the start returns once reading.
TEST_F(DirWatcherWindowsTest, ReportsCreateAndWriteAtOnceAfterTheStart) {
  const auto file = in_dir("x.gdt");
  write_file(file, "8000");
  auto forms = without_repeats(forms_until_marker());
  // The write is news only when it came after the creation was handed over (the file had no
  // writer open by then): whether it did is the system's timing.
  if (forms.size() == 2 && forms[1] == form(kWritten, file)) forms[1] = form(kModified, file);
  EXPECT_EQ(forms, (std::vector<std::string>{form(kCreated, file), form(kModified, file)}));
  EXPECT_EQ(form(kCreated, file),
            "Event { kind: Create(Any), paths: [" + debug_form(file) +
                "], attr:tracker: None, attr:flag: None, attr:info: None, attr:source: None }");
}

TEST_F(DirWatcherWindowsTest, ReportsWritesToAnExistingFile) {
  const auto file = in_dir("x.gdt");
  write_file(file);
  results_until_marker();
  std::ofstream(file, std::ios::app) << "more";
  EXPECT_EQ(without_repeats(forms_until_marker()),
            (std::vector<std::string>{form(kWritten, file)}));
  // A change of its attributes alone is no new content.
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(without_repeats(forms_until_marker()),
            (std::vector<std::string>{form(kModified, file)}));
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(DirWatcherWindowsTest, ReportsRemoval) {
  const auto file = in_dir("a.txt");
  write_file(file);
  results_until_marker();
  fs::remove(file);
  EXPECT_EQ(forms_until_marker(), (std::vector<std::string>{form(kRemoved, file)}));
}

// A file another handle has open for writing, written in pieces: a new file, or an existing
// one written anew (`disposition` CREATE_ALWAYS or TRUNCATE_EXISTING).
class OpenWriter {
 public:
  OpenWriter(const fs::path& path, DWORD sharing, DWORD disposition = CREATE_NEW)
      : file_(::CreateFileW(path.c_str(), GENERIC_WRITE, sharing, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}

  bool opened() const { return file_.is_valid(); }
  void write(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  void close() { file_.reset(); }

 private:
  ScopedFileHandle file_;
};

// The system reports a file as added when it is created, before anything is written: what
// is reported about it waits until its writer has closed it, however the writer shares it.
TEST_F(DirWatcherWindowsTest, HoldsAFileBackWhileAWriterHasItOpen) {
  const struct {
    const char* name;
    DWORD sharing;
  } writers[] = {
      {"shares nothing", 0},
      {"shares reading", FILE_SHARE_READ},
      {"shares everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& writer : writers) {
    const auto file = in_dir(std::string(writer.name) + ".gdt");
    OpenWriter open(file, writer.sharing);
    ASSERT_TRUE(open.opened()) << writer.name;
    open.write("01380006310\r\n");
    // Other entries pass meanwhile.
    EXPECT_EQ(forms_until_marker(), std::vector<std::string>{}) << writer.name;
    std::this_thread::sleep_for(150ms);  // several tests of the held file
    open.write("0143101Nachname\r\n");
    EXPECT_EQ(forms_until_marker(), std::vector<std::string>{}) << writer.name;
    open.close();
    const auto results = results_until_marker();
    EXPECT_EQ(without_repeats(forms_of(results)),
              (std::vector<std::string>{form(kCreated, file), form(kModified, file)}))
        << writer.name;
    // The creation names the file as its writer left it, not the empty one first reported.
    const auto written = identify_file(file);
    ASSERT_TRUE(written) << writer.name;
    EXPECT_EQ(written->size, 30u) << writer.name;
    ASSERT_FALSE(results.empty()) << writer.name;
    EXPECT_EQ(std::get<Event>(results[0]).identity, written) << writer.name;
    leave_out(file);
  }
}

// The practice software writes every order into the same file: an existing file written
// anew by one writer, in many pieces, is one change of its data once the writer is done,
// whichever way the writer opened it.
TEST_F(DirWatcherWindowsTest, RewriteOfAnExistingFileIsOneChangeAfterItsWriter) {
  const struct {
    const char* name;
    DWORD disposition;
  } writers[] = {{"CREATE_ALWAYS", CREATE_ALWAYS}, {"TRUNCATE_EXISTING", TRUNCATE_EXISTING}};
  const auto file = in_dir("x.gdt");
  write_file(file, "old");
  results_until_marker();
  for (const auto& writer : writers) {
    OpenWriter open(file, FILE_SHARE_READ, writer.disposition);
    ASSERT_TRUE(open.opened()) << writer.name;
    const std::string lines[] = {"01380006301\r\n", "0143101Nachname\r\n", "0133102Vorname\r\n"};
    std::size_t size = 0;
    for (const auto& line : lines) {
      open.write(line);
      size += line.size();
      std::this_thread::sleep_for(60ms);  // the held file is tested again in between
    }
    EXPECT_EQ(forms_until_marker(), std::vector<std::string>{}) << writer.name;
    open.close();
    const auto results = results_until_marker();
    ASSERT_EQ(forms_of(results), (std::vector<std::string>{form(kWritten, file)})) << writer.name;
    // The file as its writer left it, not as it was when the first write was reported.
    const auto written = identify_file(file);
    ASSERT_TRUE(written) << writer.name;
    EXPECT_EQ(written->size, size) << writer.name;
    EXPECT_EQ(std::get<Event>(results[0]).identity, written) << writer.name;
  }
}

// A file that is renamed or removed while held lets its events go first, in their order.
TEST_F(DirWatcherWindowsTest, HeldEventsGoOutBeforeTheFileIsRenamed) {
  const auto file = in_dir("x.tmp");
  const auto renamed = in_dir("x.gdt");
  OpenWriter open(file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(open.opened());
  open.write("8000");
  ASSERT_TRUE(::MoveFileW(file.c_str(), renamed.c_str()));
  const auto forms = without_repeats(forms_until_marker());
  ASSERT_GE(forms.size(), 3u);
  EXPECT_EQ(forms[0], form(kCreated, file));
  EXPECT_EQ(forms[forms.size() - 2], form(kRenamedFrom, file));
  EXPECT_EQ(forms.back(), form(kRenamedTo, renamed));
}

// The removal of the watched directory (which Windows reports by failing the pending read, and
// which the watcher answers by letting the handle go and opening the directory again) is not
// reported by Wine, whose pending read stays pending: it is not tested here.

}  // namespace

// What the watcher contract needs to know of ReadDirectoryChangesW ------------------------------

namespace testing::contract {

// The system reports no close; a held file's creation and writes go out once its writer is done.
std::vector<std::string> new_file_report(const fs::path& file) {
  return {form(kCreated, file), form(kModified, file)};
}

// A change of the data: the file has another size or write time than when it was last
// reported.
std::vector<std::string> rewrite_report(const fs::path& file) { return {form(kWritten, file)}; }

// Its writes may come later still.
// The old name and the new one, without trackers.
std::vector<std::string> rename_report(const fs::path& from, const fs::path& to) {
  return {form(kRenamedFrom, from), form(kRenamedTo, to)};
}

// Added and removed, as if written and deleted.
std::vector<std::string> move_in_and_out_report(const fs::path& inside) {
  return {form(kCreated, inside), form(kRemoved, inside)};
}

bool reports_new_file(const Event& event, const fs::path& file) {
  return debug_form(event) == form(kCreated, file);
}

// How many change notifications the writes give is the system's timing.
std::optional<std::size_t> events_per_new_file() { return std::nullopt; }

std::string folder_created(const fs::path& folder) { return form(kCreated, folder); }

std::optional<std::string> folder_changed(const fs::path& folder) {
  return form(kModified, folder);
}

// Long names: a few hundred fill the 64 KiB that the system hands over at once, and the changes
// pile up while the watcher waits for room in a full channel.
void overflow_notification(const fs::path& dir) {
  const std::string stem(200, 'n');
  for (int i = 0; i < 1000; ++i) write_file(dir / numbered(stem.c_str(), i, ".txt"));
}

// ERROR_FILE_NOT_FOUND for the last component, ERROR_PATH_NOT_FOUND for one before it.
int missing_directory_code(bool parent_missing) {
  return parent_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

bool watches_a_file() { return false; }

std::optional<ErrorKind> path_through_a_file_kind() { return std::nullopt; }

}  // namespace testing::contract
}  // namespace viduvorori
