/*
 * Checks the portable behaviour of the file operations: how temporary names are formed and drawn,
 * that write_file leaves only the final file behind, and which step a failure reports while
 * leaving nothing behind.
 */
#include "orders/file_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "orders/testing/orders_testing.hpp"
#include "support/debug_form.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteFileTest, TemporaryIsAHiddenNameBesideTheTargetWithItsExtension) {
  const fs::path dir = "labels";
  struct Case {
    std::string target;
    fs::path temporary;
  };
  // The unique part is fixed at r4nd so the expected names can be written out. A target with no
  // directory gives a temporary with no directory either.
  const Case cases[] = {
      {*path_text(dir / "0e3e.pdf"), dir / ".0e3e.r4nd.part.pdf"},
      {"x.pdf", ".x.r4nd.part.pdf"},
      {"korvani.journal", ".korvani.r4nd.part.journal"},
      {"korvani.labels", ".korvani.r4nd.part.labels"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(path_from_text(temporary_path(cases[i].target, "r4nd")), cases[i].temporary)
        << "case " << i;
  }
}

TEST(WriteFileTest, TemporaryNamesAreNotToBeGuessed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string part = unpredictable_name_part();
    ASSERT_EQ(part.size(), kTemporaryNameLength);
    EXPECT_EQ(part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos)
        << part;
    seen.insert(part);
  }
  // Fifty draws of some 82 bits each are all expected to differ, because each part is drawn afresh
  // from the system source.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(WriteFileTest, WritesTheBytesUnderTheFinalNameAndLeavesNothingElse) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "label.pdf";
  // The explicit length 17 keeps the embedded NUL: 8 + 1 + 1 + 7 bytes. The content is therefore
  // written and compared in full rather than cut off at the NUL.
  const std::string bytes("%PDF-1.4\0\xff binary", 17);
  ASSERT_TRUE(write_file(*path_text(target), bytes).has_value());
  EXPECT_EQ(read_all(target), bytes);
  // An existing label with the same id is replaced.
  ASSERT_TRUE(write_file(*path_text(target), "second").has_value());
  EXPECT_EQ(read_all(target), "second");
  std::size_t entries = 0;
  // A count of exactly one entry shows that no temporary remained after either write.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileTest, FailureLeavesNeitherTargetNorTemporary) {
  testing::TempDir dir;
  // The target's name is taken by a directory: the temporary is written, then cannot move.
  const fs::path target = dir.path() / "taken.pdf";
  // A non-empty directory at the target makes the final move fail. The failure therefore comes at
  // the Replace step, after the temporary was written.
  fs::create_directories(target / "inside");
  const auto written = write_file(*path_text(target), "bytes");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, WriteStep::Replace) << debug_form(written.error().error);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), target) << "left behind";
  }
  // A directory that does not exist: nothing can be created.
  const auto missing = write_file(*path_text(dir.path() / "no" / "x.pdf"), "bytes");
  ASSERT_FALSE(missing.has_value());
  // The missing parent makes the exclusive create fail with an error other than "exists", which
  // ends the attempts at once.
  EXPECT_EQ(missing.error().step, WriteStep::Create);
  EXPECT_EQ(missing.error().error.kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace viduvorori
