/*
 * Tests how a file's place is spelled. Windows long-form paths are reduced to their plain form.
 * Every spelling of a directory (dot, dot-dot, a symbolic link, a path relative to the working
 * directory) gives one absolute place. A directory and its subdirectory report one volume.
 */
#include "support/file_place.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

// The prefix "\\?\" is dropped and "\\?\UNC\" becomes a leading "\\". A path without the prefix
// passes unchanged, and the bare prefix gives an empty path.
TEST(FilePlaceTest, TheLongFormOfAWindowsPathIsSpelledAsTheStaffSpellIt) {
  const struct {
    const char* long_form;
    const char* plain;
  } cases[] = {
      {R"(\\?\C:\gdt)", R"(C:\gdt)"},
      {R"(\\?\UNC\server\share\gdt)", R"(\\server\share\gdt)"},
      {R"(\\server\share\gdt)", R"(\\server\share\gdt)"},
      {R"(C:\gdt)", R"(C:\gdt)"},
      {R"(\\?\)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_windows_path(c.long_form), c.plain) << c.long_form;
  }
}

TEST(FilePlaceTest, EverySpellingOfADirectoryGivesOnePlace) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "gdt" / "sub");
  const fs::path place = file_place(dir.path() / "gdt" / "a.gdt");
  EXPECT_TRUE(place.is_absolute());
  EXPECT_EQ(file_place(dir.path() / "gdt" / "sub" / ".." / "a.gdt"), place);
  EXPECT_EQ(file_place(dir.path() / "gdt" / "." / "a.gdt"), place);
  std::error_code no_links;
  // Creating a symbolic link can fail where the user may not create links, so the link spelling is
  // checked only when the link was made.
  fs::create_directory_symlink(dir.path() / "gdt", dir.path() / "link", no_links);
  if (!no_links) {
    EXPECT_EQ(file_place(dir.path() / "link" / "a.gdt"), place);
  }
  // The working directory belongs to the whole process; it is put back so that later tests start
  // where they expect.
  const fs::path working = fs::current_path();
  fs::current_path(dir.path() / "gdt" / "sub");
  EXPECT_EQ(file_place(fs::path("..") / "a.gdt"), place);
  fs::current_path(working);
  // A directory that is not there is spelled out as it stands.
  EXPECT_EQ(file_place(dir.path() / "gone" / ".." / "gone" / "a.gdt"),
            fs::absolute(dir.path() / "gone" / "a.gdt").lexically_normal());
}

TEST(FilePlaceTest, AVolumeIsTheSameForADirectoryAndItsSubdirectory) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  const auto volume = volume_of(dir.path());
  ASSERT_TRUE(volume.has_value());
  EXPECT_FALSE(volume->empty());
  EXPECT_EQ(volume_of(dir.path() / "sub"), volume);
  // A missing directory cannot be queried, so it gives an error rather than the volume of its
  // parent.
  EXPECT_FALSE(volume_of(dir.path() / "missing").has_value());
}

}  // namespace
}  // namespace viduvorori
