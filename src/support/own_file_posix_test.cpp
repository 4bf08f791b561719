// The program's own files (the log, lock files) in a directory others can write into: what
// is found in their place is never written through.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/instance_lock.hpp"
#include "support/log_file.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

// A user other than the test's own; chown to it needs root.
constexpr uid_t kNobody = 65534;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat, so a link at the path is described itself and not what it leads to.
struct stat status_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A planted entry: what is at the path before the program opens it.
struct Planted {
  const char* name;
  std::function<void(const std::filesystem::path& at, const std::filesystem::path& victim)> make;
  // The entry's make calls chown, which fails unless the test runs as root.
  bool needs_root;
};

const Planted kPlanted[] = {
    {"symbolic link to a file",
     [](const auto& at, const auto& victim) { std::filesystem::create_symlink(victim, at); },
     false},
    {"dangling symbolic link",
     [](const auto& at, const auto& victim) {
       // Following this link would create a new file beside the victim.
       std::filesystem::create_symlink(victim.parent_path() / "nothing", at);
     },
     false},
    {"FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, false},
    {"file of another user",
     [](const auto& at, const auto&) {
       std::ofstream(at) << "someone else's\n";
       ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
       // World-writable, so only the owner check stops a write through it.
       ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
     },
     true},
    {"hard link to another user's file",
     [](const auto& at, const auto& victim) {
       // The victim now belongs to another user, and the hard link at the path shares its inode;
       // writing through the link would change the victim.
       ASSERT_EQ(::chown(victim.c_str(), kNobody, kNobody), 0);
       std::filesystem::create_hard_link(victim, at);
     },
     true},
};

class OwnFileTest : public ::testing::Test {
 protected:
  // The victim's known content, compared after each open.
  void SetUp() override { std::ofstream(victim_) << "victim\n"; }
  // The victim is unchanged, and the path names a regular 0600 file of ours.
  void expect_replaced(const char* name) {
    EXPECT_EQ(read(victim_), "victim\n") << name;
    const struct stat status = status_of(path_);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(status.st_uid, ::geteuid()) << name;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    // A count of 1 means the path no longer shares an inode with the victim.
    EXPECT_EQ(status.st_nlink, 1u) << name;
  }
  static bool is_root() { return ::geteuid() == 0; }

  testing::TempDir dir_{"own_file_test_"};
  const std::filesystem::path path_ = dir_.path() / "korvani.log";
  const std::filesystem::path victim_ = dir_.path() / "victim.txt";
};

// Each round removes the previous round's file and rewrites the victim before planting, so every
// planted kind starts from the same state.
TEST_F(OwnFileTest, LogReplacesWhatWasPlantedInItsPlace) {
  for (const auto& planted : kPlanted) {
    if (planted.needs_root && !is_root()) continue;
    std::filesystem::remove(path_);
    std::ofstream(victim_) << "victim\n";
    planted.make(path_, victim_);
    auto log = LogFile::create(path_);
    ASSERT_TRUE(log.has_value()) << planted.name;
    (*log)->write("a patient's line\n");
    expect_replaced(planted.name);
    // The written line lands in the new file alone.
    EXPECT_EQ(read(path_), "a patient's line\n") << planted.name;
  }
}

// An existing file of ours keeps its inode but loses its content, and its 0644 mode is narrowed to
// 0600.
TEST_F(OwnFileTest, LogOfOursIsEmptiedAndMadePrivate) {
  std::ofstream(path_) << "an earlier run\n";
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  const ino_t before = status_of(path_).st_ino;
  // Umask cleared around the call and restored right after, so the mode checked comes from the
  // open and not from the umask.
  const mode_t umask_before = ::umask(0);
  auto log = LogFile::create(path_);
  ::umask(umask_before);
  ASSERT_TRUE(log.has_value());
  expect_replaced("own file");
  EXPECT_EQ(status_of(path_).st_ino, before);  // emptied, not replaced
  EXPECT_EQ(read(path_), "");
}

TEST_F(OwnFileTest, NewLogIsPrivateWhateverTheUmask) {
  const mode_t umask_before = ::umask(0);
  auto log = LogFile::create(path_);
  ::umask(umask_before);
  ASSERT_TRUE(log.has_value());
  expect_replaced("new file");
}

// The working directory's lock file is replaced like the log; GDT_DIR's is refused.
TEST_F(OwnFileTest, LockFileReplacesOrRefusesWhatWasPlanted) {
  for (const auto& planted : kPlanted) {
    if (planted.needs_root && !is_root()) continue;
    std::filesystem::remove(path_);
    std::ofstream(victim_) << "victim\n";
    planted.make(path_, victim_);
    // Refuse fails for every planted kind and leaves the victim untouched; Replace then succeeds
    // at the same path.
    EXPECT_FALSE(LockFile::open(path_, ForeignEntry::Refuse).has_value()) << planted.name;
    EXPECT_EQ(read(victim_), "victim\n") << planted.name;
    auto lock = LockFile::open(path_, ForeignEntry::Replace);
    ASSERT_TRUE(lock.has_value()) << planted.name;
    ASSERT_TRUE((*lock)->write_text("once 1\n").has_value());
    expect_replaced(planted.name);
  }
}

}  // namespace
}  // namespace viduvorori
