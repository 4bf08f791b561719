/*
 * Checks on POSIX systems that the program's own files are read and appended to only as regular
 * files. It also checks that write_file never writes through a symbolic link placed under a
 * temporary or final name, and that its output is readable by the owner alone. Each case prepares
 * the path, calls the operation, and then checks that a link's target kept its contents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "orders/file_ops.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/debug_form.hpp"
#include "support/path_text.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

// The program's own files are read and appended to only as the regular files they are: never
// through a link another user planted, never waiting on a pipe.
TEST(OwnFileTest, OnlyARegularFileIsReadOrAppendedTo) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "own";
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "secret";
  const struct {
    const char* name;
    std::function<void()> make;
    std::optional<ErrorKind> read_error;  // nullopt: read as missing
  } cases[] = {
      {"missing", [] {}, std::nullopt},
      {"a directory", [&] { fs::create_directory(path); }, ErrorKind::IsADirectory},
      {"a link to a file", [&] { fs::create_symlink(target, path); }, ErrorKind::FilesystemLoop},
      {"a link to nowhere", [&] { fs::create_symlink(dir.path() / "nowhere", path); },
       ErrorKind::FilesystemLoop},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left at the path, because each make step expects the name
    // to be free.
    fs::remove_all(path);
    c.make();
    const auto read = read_own_file(path.string(), 1024);
    if (c.read_error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), *c.read_error) << debug_form(read.error());
      // Whatever cannot be read is also refused for appending. For the dangling link, the open
      // with O_NOFOLLOW fails with something other than ENOENT, so the create branch is never
      // reached.
      EXPECT_FALSE(append_durably(path.string(), "record\n").has_value());
    } else {
      ASSERT_TRUE(read.has_value()) << debug_form(read.error());
      EXPECT_FALSE(read->has_value());
    }
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret")
      << "nothing was written through a link";
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << "nothing was created through a link";
}

TEST(OwnFileTest, ReadsAnAppendedFileUpToItsLimit) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "own").string();
  // The first append creates the file and the second extends it, so the file holds 8 bytes.
  ASSERT_TRUE(append_durably(path, "one\n"));
  ASSERT_TRUE(append_durably(path, "two\n"));
  const auto read = read_own_file(path, 8);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value_or("?"), "one\ntwo\n");
  // A limit of 7 is one byte short of the 8 bytes held, so the read fails rather than returning a
  // truncated result.
  const auto too_large = read_own_file(path, 7);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind(), ErrorKind::FileTooLarge);
  // The 0600 mode passed at creation shows up as owner read and write alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Another local user who can write into the directory plants links where the program writes.
class WriteFileLinks : public ::testing::Test {
 protected:
  // The victim lives in a second directory, so any write through a link would show in its
  // contents.
  void SetUp() override { std::ofstream(victim_, std::ios::binary) << "victim's own"; }

  testing::TempDir dir_;
  testing::TempDir elsewhere_;
  fs::path victim_ = elsewhere_.path() / "victim.txt";
};

TEST_F(WriteFileLinks, LinksUnderTemporaryNamesAreNeverWrittenThrough) {
  // The fixed names of earlier versions, and a name of the new form with a guessed part.
  for (const char* name : {".korvani.part.journal", ".korvani.part.labels", ".label.part.pdf",
                           ".korvani.0000000000000000.part.journal"}) {
    // Every link points at the victim. write_file draws a fresh random part and opens with O_EXCL
    // and O_NOFOLLOW, so none of these links is ever opened.
    fs::create_symlink(victim_, dir_.path() / name);
  }
  for (const char* target : {"korvani.journal", "korvani.labels", "label.pdf"}) {
    ASSERT_TRUE(write_file(*path_text(dir_.path() / target), "rewritten").has_value()) << target;
    EXPECT_EQ(read_all(dir_.path() / target), "rewritten") << target;
    EXPECT_FALSE(fs::is_symlink(dir_.path() / target)) << target;
  }
  EXPECT_EQ(read_all(victim_), "victim's own");
}

TEST_F(WriteFileLinks, ALinkUnderTheFinalNameIsReplacedNotFollowed) {
  // rename replaces the link itself with the new file, so the victim keeps its contents.
  fs::create_symlink(victim_, dir_.path() / "korvani.labels");
  ASSERT_TRUE(write_file(*path_text(dir_.path() / "korvani.labels"), "list").has_value());
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "korvani.labels"));
  EXPECT_EQ(read_all(dir_.path() / "korvani.labels"), "list");
  EXPECT_EQ(read_all(victim_), "victim's own");
}

TEST_F(WriteFileLinks, TheFileIsTheOwnersAloneWhateverTheUmask) {
  // A zero umask narrows nothing, so the resulting mode comes only from the 0600 passed to open.
  const mode_t old_mask = ::umask(0);
  const auto written = write_file(*path_text(dir_.path() / "label.pdf"), "%PDF");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  struct stat status {};
  ASSERT_EQ(::stat((dir_.path() / "label.pdf").c_str(), &status), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace viduvorori
