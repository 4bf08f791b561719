/*
 * Tests run_pdf_retention on real files in a temporary directory, with modification times set to
 * exact moments. The runs happen at the fixed moment kNow, so cut-offs and log lines can be
 * predicted to the nanosecond. The fixture stores the keep period and PDF_DIR through configure(),
 * and run_at() runs the retention with them. records_by_file() groups the log records by the file
 * they are about, because the listing's order is the file system's. Tests that need nanosecond
 * times first call exact_file_times() and skip where the platform cannot set them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "orders/file_ops.hpp"
#include "orders/orders.hpp"
#include "orders/testing/orders_testing.hpp"
#include "orders/utc_time.hpp"
#include "support/debug_form.hpp"
#include "support/path_text.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedRecord;
using ::testing::ElementsAre;
using testing::LogCapture;

// The moments the files are given, on the system clock that std::filesystem takes.
using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// 2025-03-13T10:25:13.250000123Z
const SystemTime kNow = SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 13)) + 10h +
                        25min + 13s + 250ms + 123ns;

std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// Expected records, all under the viduvorori target that the retention logs with.
CapturedRecord debug(std::string message) {
  return {Level::Debug, "viduvorori", std::move(message)};
}
CapturedRecord info(std::string message) { return {Level::Info, "viduvorori", std::move(message)}; }
CapturedRecord warn(std::string message) { return {Level::Warn, "viduvorori", std::move(message)}; }

class RetentionTest : public ::testing::Test {
 protected:
  void configure(std::int64_t keep_seconds, const fs::path& pdf_dir) {
    keep_seconds_ = keep_seconds;
    pdf_dir_ = pdf_dir;
  }

  void run_at(UtcInstant now) { run_pdf_retention(pdf_dir_, keep_seconds_, now); }
  void run_at(SystemTime now) { run_at(UtcInstant::from(now)); }

  // Creates a file (with its parent directories) last modified at `modified`.
  fs::path file(const fs::path& relative, SystemTime modified) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "%PDF-1.4\n";
    set_time(path, modified);
    return path;
  }
  static void set_time(const fs::path& path, SystemTime modified) {
    // file_clock::from_sys turns the system time into the clock that last_write_time takes.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(modified));
  }

  // The records after the cut-off line, by the file they are about, each file's records in
  // their order (the listing's order is the file system's).
  std::map<std::string, std::vector<CapturedRecord>> records_by_file() const {
    std::map<std::string, std::vector<CapturedRecord>> by_file;
    const auto records = log_.records();
    std::string current;
    // Starting at 1 skips the first record, the cut-off line; each later record goes to the file
    // named by the latest PDF file record.
    for (std::size_t i = 1; i < records.size(); ++i) {
      const std::string& message = records[i].message;
      // 10 is the length of "PDF file: ".
      if (message.starts_with("PDF file: ")) current = message.substr(10);
      // An entry whose name cannot be made text gets no PDF file record, so its warning is filed
      // under "<no name>".
      if (message.starts_with("Cannot get name for ")) current = "<no name>";
      by_file[current].push_back(records[i]);
    }
    return by_file;
  }

  // Whether file times can be set to the nanosecond, on files and on directories: mingw's
  // std::filesystem::last_write_time sets whole seconds, and on files only.
  bool exact_file_times() {
    const fs::path probe = dir_.path() / "probe";
    fs::create_directory(probe);
    std::error_code error;
    // Probing a directory covers files and directories at once; where it cannot take the time, the
    // error form reports that instead of throwing.
    fs::last_write_time(probe, std::chrono::file_clock::from_sys(kNow), error);
    const auto read = modification_time(text_of(probe));
    // Exact only when setting worked and reading back through modification_time gives kNow to the
    // nanosecond.
    const bool exact = !error && read && *read == UtcInstant::from(kNow);
    // The probe is removed so that tests using dir_ as PDF_DIR do not see it.
    fs::remove(probe);
    return exact;
  }

  testing::TempDir dir_;
  LogCapture log_;
  std::int64_t keep_seconds_ = 86400;
  fs::path pdf_dir_;
};

TEST_F(RetentionTest, DeletesStrictlyBeforeTheCutoff) {
  if (!exact_file_times()) GTEST_SKIP() << "file times cannot be set to the nanosecond here";
  // Keep 0 puts the cut-off at kNow itself; files 1 ns either side of it and one exactly on it
  // show that only the earlier one goes.
  configure(0, dir_.path());
  const SystemTime cutoff = kNow;
  const fs::path old = file("old.pdf", cutoff - 1ns);
  const fs::path edge = file("edge.pdf", cutoff);
  const fs::path young = file("young.pdf", cutoff + 1ns);

  run_at(kNow);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(edge));
  EXPECT_TRUE(fs::exists(young));
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], debug("Deleting PDF files before 2025-03-13T10:25:13.250000123Z"));
  // Only the old file gets a deletion record; the edge file, equal to the cut-off, is kept without
  // one.
  const std::map<std::string, std::vector<CapturedRecord>> expected{
      {text_of(old),
       {debug("PDF file: " + text_of(old)),
        debug("Modification time: 2025-03-13T10:25:13.250000122Z"),
        info("Deleted file: " + text_of(old))}},
      {text_of(edge),
       {debug("PDF file: " + text_of(edge)),
        debug("Modification time: 2025-03-13T10:25:13.250000123Z")}},
      {text_of(young),
       {debug("PDF file: " + text_of(young)),
        debug("Modification time: 2025-03-13T10:25:13.250000124Z")}},
  };
  EXPECT_EQ(records_by_file(), expected);
}

TEST_F(RetentionTest, OnlyNamesEndingInLowerCasePdfAndNotBelowSubdirectories) {
  if (!exact_file_times()) GTEST_SKIP() << "file times cannot be set to the nanosecond here";
  // The cut-off is kNow minus 86400 s; old_time lies 1 s before it, and kept.pdf sits exactly on
  // it.
  configure(86400, dir_.path());
  const SystemTime old_time = kNow - 86400s - 1s;
  const fs::path upper = file("report.PDF", old_time);
  const fs::path backup = file("report.pdf.bak", old_time);
  const fs::path nested = file("sub/nested.pdf", old_time);
  const fs::path bare = file(".pdf", old_time);
  const fs::path kept = file("kept.pdf", kNow - 86400s);
  // Set after nested.pdf is made, since creating that file changes the folder's time; the folder
  // is still not checked, as its name does not end in .pdf.
  set_time(dir_.path() / "sub", old_time);

  run_at(kNow);

  EXPECT_TRUE(fs::exists(upper));
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_EQ(log_.records()[0], debug("Deleting PDF files before 2025-03-12T10:25:13.250000123Z"));
  // Only two files have records at all: names that do not end in .pdf are skipped without a log
  // line.
  const std::map<std::string, std::vector<CapturedRecord>> expected{
      {text_of(bare),
       {debug("PDF file: " + text_of(bare)),
        debug("Modification time: 2025-03-12T10:25:12.250000123Z"),
        info("Deleted file: " + text_of(bare))}},
      {text_of(kept),
       {debug("PDF file: " + text_of(kept)),
        debug("Modification time: 2025-03-12T10:25:13.250000123Z")}},
  };
  EXPECT_EQ(records_by_file(), expected);
}

TEST_F(RetentionTest, DirectoryNamedLikeAPdfIsReportedAndTheRunGoesOn) {
  if (!exact_file_times()) GTEST_SKIP() << "file times cannot be set to the nanosecond here";
  // A keep period of 60 s against entries one hour old, so both are past the cut-off.
  configure(60, dir_.path());
  const SystemTime old_time = kNow - 1h;
  const fs::path folder = dir_.path() / "old.pdf";
  fs::create_directory(folder);  // empty: a careless removal would take it
  set_time(folder, old_time);
  const fs::path other = file("other.pdf", old_time);

  run_at(kNow);

  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(other));
  const auto by_file = records_by_file();
  ASSERT_EQ(by_file.count(text_of(folder)), 1u);
  const std::string is_a_directory =
      debug_form(IoError::from_error_code(std::make_error_code(std::errc::is_a_directory)));
  EXPECT_THAT(by_file.at(text_of(folder)),
              ElementsAre(debug("PDF file: " + text_of(folder)),
                          debug("Modification time: 2025-03-13T09:25:13.250000123Z"),
                          warn("Could not delete " + text_of(folder) + ": " + is_a_directory)));
  EXPECT_THAT(is_a_directory, ::testing::HasSubstr("kind: IsADirectory"));
  // The other file is still deleted after the directory's warning.
  EXPECT_EQ(by_file.at(text_of(other)).back(), info("Deleted file: " + text_of(other)));
}

TEST_F(RetentionTest, LargestKeepPeriod) {
  if (!exact_file_times()) GTEST_SKIP() << "file times cannot be set to the nanosecond here";
  // The largest period the clamp keeps, 4294967295 s.
  configure(4'294'967'295, dir_.path());
  // File systems with 32-bit times hold nothing before 1901-12-13, so the run is put where
  // the cut-off lands after that: 4294967295 s before 2040-06-01T12:00:00.250000123Z.
  const SystemTime now =
      SystemTime(std::chrono::sys_days(std::chrono::year(2040) / 6 / 1)) + 12h + 250ms + 123ns;
  // Files 1 s either side of the cut-off, and one at kNow, which lies long after it.
  const SystemTime cutoff = now - 4'294'967'295s;
  const fs::path older = file("older.pdf", cutoff - 1s);
  const fs::path newer = file("newer.pdf", cutoff + 1s);
  const fs::path recent = file("recent.pdf", kNow);

  run_at(now);

  EXPECT_EQ(log_.records()[0], debug("Deleting PDF files before 1904-04-26T05:31:45.250000123Z"));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_THAT(records_by_file().at(text_of(older)),
              ElementsAre(debug("PDF file: " + text_of(older)),
                          debug("Modification time: 1904-04-26T05:31:44.250000123Z"),
                          info("Deleted file: " + text_of(older))));
}

TEST_F(RetentionTest, LargestKeepPeriodFromNow) {
  // About 136 years back from today is still a moment the program can show and compare.
  configure(4'294'967'295, dir_.path());
  const fs::path file_now = file("now.pdf", kNow);

  run_at(utc_now());

  // No time precision is needed, since nothing lies near this cut-off; only its leading digits and
  // the trailing Z are checked, because the moment follows the real clock.
  EXPECT_THAT(log_.records()[0].message, ::testing::StartsWith("Deleting PDF files before 18"));
  EXPECT_THAT(log_.records()[0].message, ::testing::EndsWith("Z"));
  // now.pdf, at kNow, is far newer than the cut-off and stays.
  EXPECT_TRUE(fs::exists(file_now));
}

TEST_F(RetentionTest, RunsAtTheCurrentTime) {
  configure(3600, dir_.path());
  const auto before = std::chrono::system_clock::now();
  // Times 3601 s and 3599 s before a clock reading taken just before the run: the cut-off, utc_now
  // minus 3600 s, lands between them as long as the run starts within one second of that reading.
  const fs::path old = file("old.pdf", SystemTime(before.time_since_epoch()) - 3601s);
  const fs::path young = file("young.pdf", SystemTime(before.time_since_epoch()) - 3599s);

  run_at(utc_now());

  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_THAT(log_.records()[0].message, ::testing::StartsWith("Deleting PDF files before "));
}

TEST_F(RetentionTest, MissingOrNonDirectoryPdfDirEndsSilently) {
  const fs::path missing = dir_.path() / "missing" / "pdf";
  const fs::path plain = file("plain.pdf", kNow - 48h);
  // A missing path and a regular file used as PDF_DIR both give only the cut-off line.
  for (const fs::path& pdf_dir : {missing, plain}) {
    log_.clear();
    configure(0, pdf_dir);
    run_at(kNow);
    EXPECT_THAT(log_.records(),
                ElementsAre(debug("Deleting PDF files before 2025-03-13T10:25:13.250000123Z")))
        << text_of(pdf_dir);
  }
  // The run creates nothing for a missing PDF_DIR, and a file given as PDF_DIR is not deleted.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(RetentionTest, UnreadablePdfDirIsAnError) {
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  file("locked/old.pdf", kNow - 48h);
  fs::permissions(locked, fs::perms::none);
  std::error_code probe;
  // Opening the directory tells whether the permission bits stop this user; if they do not, the
  // test is skipped.
  fs::directory_iterator check(locked, probe);
  if (!probe) GTEST_SKIP() << "directory permissions are not enforced for this user";
  const std::string denied = debug_form(IoError::from_error_code(probe));
  ASSERT_THAT(denied, ::testing::HasSubstr("kind: PermissionDenied"));

  configure(0, locked);
  run_at(kNow);

  // The failure to open PDF_DIR is logged as an error, with the same debug form, and ends the run.
  EXPECT_THAT(
      log_.records(),
      ElementsAre(debug("Deleting PDF files before 2025-03-13T10:25:13.250000123Z"),
                  CapturedRecord{Level::Error, "viduvorori", "Could not read PDF_DIR: " + denied}));
}

TEST_F(RetentionTest, UnreadableEntriesAreSkipped) {
  configure(0, dir_.path());
  const fs::path dangling = dir_.path() / "gone.pdf";
  std::error_code no_link;
  // A link to a name that does not exist, itself named like a PDF.
  fs::create_symlink(dir_.path() / "nowhere.pdf", dangling, no_link);
  if (no_link) GTEST_SKIP() << "symbolic links cannot be made here: " << no_link.message();
  const fs::path old = file("old.pdf", kNow - 1s);
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    file(std::string("bad\xff.pdf"), kNow - 1s);
  }

  run_at(kNow);

  EXPECT_FALSE(fs::exists(old));
  const auto by_file = records_by_file();
  const std::string not_found = debug_form(
      IoError::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)));
  // Reading the link's time fails with not found, so its metadata warning is its last record and
  // no further step is taken for it.
  EXPECT_THAT(by_file.at(text_of(dangling)),
              ElementsAre(debug("PDF file: " + text_of(dangling)),
                          warn("Cannot get metadata for " + text_of(dangling) + ": " + not_found)));
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    const fs::path bad = dir_.path() / std::string("bad\xff.pdf");
    std::string written;
    append_debug(written, bad);
    // The bad name's warning uses the path's debug form, which escapes the bytes that are not
    // text.
    EXPECT_THAT(by_file.at("<no name>"), ElementsAre(warn("Cannot get name for " + written)));
    EXPECT_THAT(written, ::testing::EndsWith("/bad\\xFF.pdf\""));
    // A name that cannot be made text is never deleted.
    EXPECT_TRUE(fs::exists(bad));
  }
  // The good old file is still deleted despite the failing entries.
  EXPECT_EQ(by_file.at(text_of(old)).back(), info("Deleted file: " + text_of(old)));
}

}  // namespace
}  // namespace viduvorori
