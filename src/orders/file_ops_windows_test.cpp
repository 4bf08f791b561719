/*
 * Windows tests for modification_time and remove_file. Each test works in a fresh TempDir and
 * creates its files with std::ofstream. set_write_time stamps a raw FILETIME onto a file or
 * directory, and the tests compare what modification_time reads back, or which OS error code it
 * and remove_file report.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "orders/file_ops.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) { return *path_text(path); }

// Sets the last write time in the file system's own unit, 100 ns since 1601.
void set_write_time(const fs::path& path, std::uint64_t ticks) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory, which the last check of the
  // first test needs.
  const HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // FILETIME takes the low 32 bits first, then the high 32 bits.
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
  CloseHandle(handle);
}

TEST(FileOpsWindows, ModificationTimeToTheTickBeforeAndAfter1970) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "label \xc3\xa4.pdf";
  std::ofstream(file) << "%PDF";
  struct Case {
    std::uint64_t ticks;
    UtcInstant expected;
  };
  // Ticks are 100 ns units. In the first case the 17'418'615'132'500'001 ticks past the epoch
  // offset are 1'741'861'513 s plus 2'500'001 ticks, which is 250'000'100 ns. In the third case,
  // −2'082'925'615.75 s floors to −2'082'925'616 s plus 250'000'000 ns.
  const Case cases[] = {
      // 2025-03-13T10:25:13.2500001Z
      {116'444'736'000'000'000ull + 17'418'615'132'500'001ull, {1'741'861'513, 250'000'100}},
      {116'444'736'000'000'000ull, {0, 0}},
      // before 1970: the seconds round down
      {116'444'736'000'000'000ull - 20'829'256'157'500'000ull, {-2'082'925'616, 250'000'000}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    set_write_time(file, cases[i].ticks);
    const auto read = modification_time(text_of(file));
    ASSERT_TRUE(read.has_value()) << "case " << i;
    EXPECT_EQ(read->seconds, cases[i].expected.seconds) << "case " << i;
    EXPECT_EQ(read->nanoseconds, cases[i].expected.nanoseconds) << "case " << i;
  }
  // A directory has one too.
  set_write_time(dir.path(), 116'444'736'000'000'000ull + 10'000'000ull);
  // 10'000'000 ticks past the offset is exactly one second after 1970.
  EXPECT_EQ(modification_time(text_of(dir.path())), (UtcInstant{1, 0}));
}

TEST(FileOpsWindows, Errors) {
  testing::TempDir dir;
  const auto missing = modification_time(text_of(dir.path() / "missing.pdf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_os(ERROR_FILE_NOT_FOUND));

  // Here the parent directory is missing too, so the code is PATH_NOT_FOUND rather than
  // FILE_NOT_FOUND.
  const auto no_dir = remove_file(text_of(dir.path() / "missing" / "x.pdf"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error(), IoError::from_os(ERROR_PATH_NOT_FOUND));
}

TEST(FileOpsWindows, RemovesFilesButNeverADirectory) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "old.pdf";
  std::ofstream(file) << "%PDF";
  ASSERT_TRUE(remove_file(text_of(file)).has_value());
  EXPECT_FALSE(fs::exists(file));

  const fs::path folder = dir.path() / "folder.pdf";
  fs::create_directory(folder);
  const auto removed = remove_file(text_of(folder));
  ASSERT_FALSE(removed.has_value());
  // Removing a directory as if it were a file is denied, and the directory survives.
  EXPECT_EQ(removed.error(), IoError::from_os(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace viduvorori
