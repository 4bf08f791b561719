#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/core_dumps.hpp"

namespace viduvorori {
namespace {

// In a child of its own, so that the test program itself keeps its limits.
TEST(ForbidCoreDumps, NoCoreFileAndTheProcessStillReadsItsOwnProcEntries) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    forbid_core_dumps();
    int failures = 0;
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) {
      failures |= 1;
    }
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failures |= 2;
    // What the program reads of itself: its own path (beside it, its modules).
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/self/exe", error).empty() || error) failures |= 4;
    std::ifstream status("/proc/self/status");
    std::string first;
    if (!std::getline(status, first) || !first.starts_with("Name:")) failures |= 8;
    if (std::filesystem::directory_iterator("/proc/self/fd", error) ==
            std::filesystem::directory_iterator() ||
        error) {
      failures |= 16;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace viduvorori
