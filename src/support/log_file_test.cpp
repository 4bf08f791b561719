/*
 * Tests the log line format and the file sink that open_log installs. format_log_line is checked
 * directly against fixed elapsed times, thread ids and levels. The fixture tests then open a real
 * file and check what the level filter lets through. Each test opens the same path in one
 * suite-wide directory, and TearDown switches logging off again. Together they check that an
 * earlier file is emptied, that lines appear at once and that lines from concurrent threads stay
 * whole.
 */
#include "support/log_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;

// Hours are not limited to two digits, the thread id is lowercase hex (7724 is 1e2c) and the level
// is padded to six characters. Milliseconds are truncated: 59'999'999'999ns gives 59.999, not
// 01:00.000. 3'725'042ms is 3725 s and 42 ms, which gives 01:02:05.042.
TEST(LogLine, FormatsElapsedTimeThreadAndLevel) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t thread;
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {1500ms, 7724, Level::Debug,
       "[00:00:01.500] (1e2c) DEBUG  Checking for existing files on startup\n"},
      {3'725'042ms, 1, Level::Info,
       "[01:02:05.042] (1) INFO   Checking for existing files on startup\n"},
      {std::chrono::hours(100) + 999999us, 255, Level::Warn,
       "[100:00:00.999] (ff) WARN   Checking for existing files on startup\n"},
      {0ns, 0, Level::Error, "[00:00:00.000] (0) ERROR  Checking for existing files on startup\n"},
      {59'999'999'999ns, 16, Level::Trace,
       "[00:00:59.999] (10) TRACE  Checking for existing files on startup\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(format_log_line(cases[i].elapsed, cases[i].thread, cases[i].level,
                              "Checking for existing files on startup"),
              cases[i].expected)
        << "case " << i;
  }
}

// The message is not escaped here, and the line's own newline is appended even when the message
// already ends in one.
TEST(LogLine, MessageWithLineBreaksIsWrittenUnchanged) {
  EXPECT_EQ(format_log_line(0ns, 1, Level::Info, "a\nb\r\n"),
            "[00:00:00.000] (1) INFO   a\nb\r\n\n");
}

class LogFileTest : public ::testing::Test {
 protected:
  // One directory for the whole suite: the sink keeps its file open until the next
  // open_log. Windows deletes such a file only once it is closed (and under Wine its
  // directory cannot be removed until then): the next test's open_log, in the same
  // directory, closes it.
  static void SetUpTestSuite() { suite_dir_.emplace("log_file_test_"); }
  // Reset last, so the directory goes only after every test's TearDown has run.
  static void TearDownTestSuite() { suite_dir_.reset(); }
  // Each test starts with no sink installed; a record logged between tests goes nowhere.
  void TearDown() override { install_logger(nullptr, LevelFilter::Off); }
  // Binary mode, so a \r\n in the file is read back as written.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static inline std::optional<testing::TempDir> suite_dir_;
  // Every test's korvani.log is the same file, reopened by that test's open_log.
  const std::filesystem::path dir_ = suite_dir_->path();
};

TEST_F(LogFileTest, EmptiesTheFileAndWritesEachLineAtOnce) {
  const auto path = dir_ / "korvani.log";
  // Content from before, which open_log must truncate.
  std::ofstream(path) << "an earlier run\n";
  ASSERT_TRUE(open_log(path, LevelFilter::Info).has_value());
  EXPECT_EQ(read(path), "");
  log_info("first {}", 1);
  // In the file as soon as the call returns: no buffer.
  EXPECT_NE(read(path).find("INFO   first 1\n"), std::string::npos);
  // Below the Info threshold, so it must not reach the file.
  log_debug("not at info");
  log_warn("second");
  // A record with a target other than the default goes to the same file.
  log(Level::Error, kGdtTarget, "from the GDT reading");
  const std::string text = read(path);
  EXPECT_EQ(text.find("not at info"), std::string::npos);
  EXPECT_NE(text.find("WARN   second\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR  from the GDT reading\n"), std::string::npos);
}

TEST_F(LogFileTest, DebugThresholdAdmitsDebugButNeverTrace) {
  const auto path = dir_ / "korvani.log";
  ASSERT_TRUE(open_log(path, LevelFilter::Debug).has_value());
  log_debug("seen");
  log_trace("never");
  const std::string text = read(path);
  EXPECT_NE(text.find("DEBUG  seen"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
}

// 4 threads of 200 lines each must give exactly 800 lines. Each line begins with '[' and ends with
// 100 x's, so a line split by another thread's write breaks either its start, its end or the
// count.
TEST_F(LogFileTest, LinesFromManyThreadsNeverInterleave) {
  const auto path = dir_ / "korvani.log";
  ASSERT_TRUE(open_log(path, LevelFilter::Info).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_info("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(read(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.back(), 'x');
    EXPECT_EQ(line.front(), '[');
  }
  EXPECT_EQ(count, 800);
}

// open_log does not create the missing directory.
TEST_F(LogFileTest, UnwritableDirectoryIsAnOsError) {
  const auto result = open_log(dir_ / "missing" / "korvani.log", LevelFilter::Info);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
  // ENOENT where paths are bytes; ERROR_PATH_NOT_FOUND on Windows, for the missing directory.
  constexpr int kMissingDirectory = std::is_same_v<std::filesystem::path::value_type, char> ? 2 : 3;
  EXPECT_EQ(result.error().os_code(), kMissingDirectory);
}

}  // namespace
}  // namespace viduvorori
