#include "gdt/claimed_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

// Reads from `file` as a system would: at most `chunk` bytes a call, 0 at its end.
ReadAt reading(const std::string& file, std::size_t chunk = 1 << 20) {
  return [&file, chunk](char* into, std::size_t size,
                        std::uint64_t offset) -> std::expected<std::size_t, IoError> {
    if (offset >= file.size()) return 0;
    const std::size_t count = std::min({size, chunk, file.size() - offset});
    std::memcpy(into, file.data() + offset, count);
    return count;
  };
}

// A text of `size` bytes in which every place differs from its neighbours.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// The claim's size is only where the buffer starts: a file that grew or shrank since is read
// as it is now, whole, also where its buffer spans several large pages and grows across them.
TEST(ReadBounded, ReadsTheWholeFileWhateverSizeTheClaimSaw) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t size;
    std::uint64_t claimed;
  };
  const Case cases[] = {
      {0, 0},
      {0, 100},
      {1, 0},
      {100, 100},
      {100, 99},
      {100, 1000},
      {5 * kMiB, 5 * kMiB},
      {5 * kMiB, 3 * kMiB},
      {9 * kMiB + 3, 1},
      {3 * kMiB, 9 * kMiB},
  };
  for (const auto& [size, claimed] : cases) {
    const std::string file = pattern(size);
    const auto read = read_bounded(claimed, 16 * kMiB, reading(file));
    ASSERT_TRUE(read.has_value()) << size << " claimed as " << claimed;
    EXPECT_TRUE(*read == file) << size << " claimed as " << claimed;
  }
}

TEST(ReadBounded, MoreThanTheLimitIsTooLarge) {
  const std::string file = pattern(1000);
  struct Case {
    std::uint64_t claimed;
    std::uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {1000, 1000, true}, {10, 1000, true},    {1000, 999, false},
      {10, 999, false},   {5000, 4000, false}, {0, 0, false},
  };
  for (const auto& [claimed, limit, fits] : cases) {
    const auto read = read_bounded(claimed, limit, reading(file, 7));
    EXPECT_EQ(read.has_value(), fits) << claimed << " within " << limit;
    if (!fits && !read) {
      EXPECT_EQ(read.error().kind(), ErrorKind::FileTooLarge) << claimed << " within " << limit;
    }
  }
}

// A file one claim has deleted is never claimed again, also while that claim still holds it
// open (where the system removes the name only with the last handle), and once it is let go.
TEST(ClaimedFile, DeletedFileIsNotClaimedAgain) {
  testing::TempDir dir{"claimed_file_test_"};
  const auto path = dir.path() / "a.gdt";
  std::ofstream(path) << "x";
  auto first = ClaimedFile::claim(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->read_all(100));
  const auto removed = (*first)->remove_if_unchanged();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->outcome, RemoveOutcome::Removed);
  for (int look = 0; look < 2; ++look) {
    const auto again = ClaimedFile::claim(path);
    EXPECT_FALSE(again) << "look " << look;
    if (look == 0) first->reset();
  }
  EXPECT_FALSE(identify_file(path));
}

}  // namespace
}  // namespace viduvorori
