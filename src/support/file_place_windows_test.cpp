#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <string>

#include "support/file_place.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

// Letter case tells no names apart here: every spelling of a directory gives one place, in
// the drive-letter form without the long-path prefix.
TEST(FilePlaceWindowsTest, AnyLetterCaseGivesOnePlace) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "Gdt");
  const fs::path place = file_place(dir.path() / "Gdt" / "A.gdt");
  std::wstring upper = (dir.path() / "GDT" / "a.GDT").native();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  EXPECT_EQ(file_place(fs::path(upper)), place);
  EXPECT_FALSE(place.native().starts_with(L"\\\\?\\")) << place.string();
  EXPECT_EQ(place.filename(), fs::path(L"a.gdt"));
}

}  // namespace
}  // namespace viduvorori
