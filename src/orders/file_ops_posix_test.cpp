#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orders/file_ops.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Another local user who can write into the directory plants links where the program writes.
class WriteFileLinks : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(victim_, std::ios::binary) << "victim's own"; }

  testing::TempDir dir_;
  testing::TempDir elsewhere_;
  fs::path victim_ = elsewhere_.path() / "victim.txt";
};

TEST_F(WriteFileLinks, LinksUnderTemporaryNamesAreNeverWrittenThrough) {
  // The fixed names of earlier versions, and a name of the new form with a guessed part.
  for (const char* name : {".korvani.part.journal", ".korvani.part.labels", ".label.part.pdf",
                           ".korvani.0000000000000000.part.journal"}) {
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
  fs::create_symlink(victim_, dir_.path() / "korvani.labels");
  ASSERT_TRUE(write_file(*path_text(dir_.path() / "korvani.labels"), "list").has_value());
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "korvani.labels"));
  EXPECT_EQ(read_all(dir_.path() / "korvani.labels"), "list");
  EXPECT_EQ(read_all(victim_), "victim's own");
}

TEST_F(WriteFileLinks, TheFileIsTheOwnersAloneWhateverTheUmask) {
  const mode_t old_mask = ::umask(0);
  const auto written = write_file(*path_text(dir_.path() / "label.pdf"), "%PDF");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  struct stat status {};
  ASSERT_EQ(::stat((dir_.path() / "label.pdf").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace viduvorori
