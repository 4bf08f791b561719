/*
 * Checks take_instance_locks on fresh temporary directories: a fixture makes a working directory
 * and a GDT directory under a temporary root before each test, and its helpers take both locks or
 * read the text a lock file holds. The tests cover a start that gets both locks, starts ended
 * because a monitor already holds a lock, GDT directories whose lock cannot be used, and a working
 * directory whose lock cannot be taken. Every second start runs in the test's own process, so the
 * expected messages and holder notes carry current_process_id().
 */
#include "app/one_instance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

class OneInstanceTest : public ::testing::Test {
 protected:
  std::expected<InstanceLocks, InstanceLockEnd> take(InstanceKind kind) {
    return take_instance_locks(work_, gdt_, kind);
  }
  // Reads a lock file's text through the same open as the GDT lock uses; the fixed texts for a
  // failed open or read make the comparison fail with a readable value.
  std::string note(const fs::path& path) {
    auto file = LockFile::open(path, ForeignEntry::Refuse);
    if (!file) return "not opened";
    return (*file)->read_text().value_or("not read");
  }

  testing::TempDir root_{"one_instance_test_"};
  const fs::path work_ = root_.path() / "work";
  const fs::path gdt_ = root_.path() / "gdt";
  void SetUp() override {
    fs::create_directory(work_);
    fs::create_directory(gdt_);
  }
};

TEST_F(OneInstanceTest, BothLocksAreTakenAndNoted) {
  auto locks = take(InstanceKind::Monitor);
  ASSERT_TRUE(locks.has_value());
  EXPECT_TRUE(locks->gdt_directory.has_value());
  EXPECT_FALSE(locks->gdt_directory_problem.has_value());
  const std::string expected = holder_note(InstanceKind::Monitor, current_process_id());
  EXPECT_EQ(note(work_ / kWorkingDirectoryLockName), expected);
  EXPECT_EQ(note(gdt_ / kGdtDirectoryLockName), expected);
}

// Whoever monitors is found through either lock: another working directory on the same GDT
// directory, or another GDT directory from the same working directory.
TEST_F(OneInstanceTest, MonitorEndsEveryOtherStart) {
  auto monitor = take(InstanceKind::Monitor);
  ASSERT_TRUE(monitor.has_value());
  const fs::path other_work = root_.path() / "other-work";
  const fs::path other_gdt = root_.path() / "other-gdt";
  fs::create_directory(other_work);
  fs::create_directory(other_gdt);
  // Each pair shares at least one directory with the monitor's start, so a second start meets the
  // monitor's lock either in its working directory or in its GDT directory; both kinds of start
  // must end.
  const struct {
    fs::path work, gdt;
  } starts[] = {{work_, gdt_}, {other_work, gdt_}, {work_, other_gdt}};
  for (const auto& start : starts) {
    for (const auto kind : {InstanceKind::Monitor, InstanceKind::Once}) {
      auto second = take_instance_locks(start.work, start.gdt, kind);
      ASSERT_FALSE(second.has_value()) << start.work << " " << start.gdt;
      const auto* elsewhere = std::get_if<HandledElsewhere>(&second.error());
      ASSERT_NE(elsewhere, nullptr);
      // The monitor was taken by this process, so the message must name this process's id.
      EXPECT_EQ(elsewhere->message, handled_elsewhere_text(current_process_id()));
    }
  }
}

// A GDT directory that is missing, or whose lock file cannot be used, leaves the start with
// the working directory's lock; only the latter is worth a warning.
TEST_F(OneInstanceTest, UnusableDirectoryLockLeavesTheWorkingDirectorysLock) {
  const struct {
    const char* what;
    std::function<void(const fs::path& gdt)> make;
    bool problem;
  } cases[] = {
      {"missing directory", [](const fs::path& gdt) { fs::remove(gdt); }, false},
      {"a file as GDT_DIR",
       [](const fs::path& gdt) {
         fs::remove(gdt);
         std::ofstream(gdt) << "no directory";
       },
       false},
      {"a directory in the lock file's place",
       [](const fs::path& gdt) { fs::create_directory(gdt / kGdtDirectoryLockName); }, true},
  };
  // Rebuilds GDT_DIR before each case so that a file or directory left by the previous case cannot
  // change the next one.
  for (const auto& test : cases) {
    fs::remove_all(gdt_);
    fs::create_directory(gdt_);
    test.make(gdt_);
    auto locks = take(InstanceKind::Once);
    ASSERT_TRUE(locks.has_value()) << test.what;
    EXPECT_FALSE(locks->gdt_directory.has_value()) << test.what;
    // A missing directory and a file as GDT_DIR fail to open as NotFound or NotADirectory and are
    // passed over silently; a directory named like the lock file fails some other way, which is
    // kept as the problem.
    EXPECT_EQ(locks->gdt_directory_problem.has_value(), test.problem) << test.what;
    EXPECT_EQ(note(work_ / kWorkingDirectoryLockName),
              holder_note(InstanceKind::Once, current_process_id()))
        << test.what;
  }
}

TEST_F(OneInstanceTest, WorkingDirectoryThatCannotBeLockedEndsTheStart) {
  // A directory where the working lock file belongs makes that lock unusable; unlike GDT_DIR, this
  // ends the start with an IoError.
  fs::create_directory(work_ / kWorkingDirectoryLockName);
  auto locks = take(InstanceKind::Once);
  ASSERT_FALSE(locks.has_value());
  EXPECT_TRUE(std::holds_alternative<IoError>(locks.error()));
}

}  // namespace
}  // namespace viduvorori
