#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gdt/claimed_file.hpp"
#include "support/scoped_fd_posix.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

// Another holder of the lock makes a file busy; a pipe or a device stays what it is, no GDT
// file, whoever holds it.
TEST(ClaimedFilePosix, FileHeldByAnotherIsBusyUnlessItIsNoRegularFile) {
  testing::TempDir dir{"claimed_file_posix_test_"};
  const auto file = dir.path() / "held.gdt";
  std::ofstream(file) << "x";
  const auto pipe = dir.path() / "pipe.gdt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    ClaimError::Kind kind;
  };
  for (const auto& [path, kind] :
       {Case{file, ClaimError::Kind::Locked}, Case{pipe, ClaimError::Kind::NotRegular},
        Case{"/dev/null", ClaimError::Kind::NotRegular}}) {
    // Read and write: a pipe opens so without waiting for the other end.
    const ScopedFd holder(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(holder) << path;
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0) << path;
    const auto claimed = ClaimedFile::claim(path);
    ASSERT_FALSE(claimed) << path;
    EXPECT_EQ(claimed.error().kind, kind) << path;
  }
}

}  // namespace
}  // namespace viduvorori
