/*
 * Tests ListingDiff by replaying scripted steps (listings, notification reports and removals)
 * against the names each listing must return. It also tests list_files on a real temporary
 * directory holding two files and a subdirectory.
 */
#include "watch/dir_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "watch/testing/watch_testing.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Every helper file is on device 1 with time 7, so only the number and the size tell two apart;
// the size defaults to 1.
ListedFile file(const char* name, std::uint64_t number, std::uint64_t size = 1) {
  return ListedFile{name, FileIdentity{.device = 1, .number = number, .size = size, .modified = 7}};
}

// One scripted action: List checks take's result against fresh, while Reported and Gone only feed
// the notification into the diff.
struct Step {
  enum class Op { List, Reported, Gone } op;
  std::vector<ListedFile> listing;  // for List
  const char* name = "";            // for Reported and Gone
  std::vector<fs::path> fresh;      // what List returns
};

Step list(std::vector<ListedFile> listing, std::vector<fs::path> fresh = {}) {
  return Step{Step::Op::List, std::move(listing), "", std::move(fresh)};
}
Step reported(const char* name) { return Step{Step::Op::Reported, {}, name, {}}; }
Step gone(const char* name) { return Step{Step::Op::Gone, {}, name, {}}; }

TEST(ListingDiffTest, ReportsEachNewFileOnceItHasSettled) {
  const struct {
    const char* what;
    std::vector<ListedFile> start;
    std::vector<Step> steps;
  } cases[] = {
      {"present at the start: never new",
       {file("a", 1)},
       {list({file("a", 1)}), list({file("a", 1)})}},
      {"new: reported at the second sight, once",
       {},
       {list({file("x", 2)}), list({file("x", 2)}, {"x"}), list({file("x", 2)})}},
      {"still growing: waits until it stays the same",
       {},
       {list({file("x", 2, 10)}), list({file("x", 2, 20)}), list({file("x", 2, 20)}, {"x"})}},
      {"reported by the notification first: never by a listing",
       {},
       {reported("x"), list({file("x", 2)}), list({file("x", 2)})}},
      {"reported by the notification after a listing saw it",
       {},
       {list({file("x", 2)}), reported("x"), list({file("x", 2)}), list({file("x", 2)})}},
      {"another file under a known name is new",
       {file("a", 1)},
       {list({file("a", 3)}), list({file("a", 3)}, {"a"})}},
      {"a name missing from a listing and back is new",
       {file("a", 1)},
       {list({}), list({file("a", 1)}), list({file("a", 1)}, {"a"})}},
      {"removed by the notification and back under the same number is new",
       {file("a", 1)},
       {gone("a"), list({file("a", 1)}), list({file("a", 1)}, {"a"})}},
      {"a file that cannot be identified never settles",
       {},
       {list({{"x", std::nullopt}}), list({{"x", std::nullopt}})}},
      {"several: in the listing's order",
       {file("a", 1)},
       {list({file("c", 3), file("a", 1), file("b", 2)}),
        list({file("c", 3), file("a", 1), file("b", 2)}, {"c", "b"})}},
  };
  // Each case starts from a fresh diff, and a failure names the case and the step index.
  for (const auto& test : cases) {
    ListingDiff diff(test.start);
    for (std::size_t i = 0; i < test.steps.size(); ++i) {
      const Step& step = test.steps[i];
      switch (step.op) {
        case Step::Op::List:
          // In "still growing", sizes 10 and then 20 differ, so the second listing returns
          // nothing; only the third, equal to the second, returns x.
          EXPECT_EQ(diff.take(step.listing), step.fresh) << test.what << ", step " << i;
          break;
        case Step::Op::Reported:
          diff.note_reported(step.name);
          break;
        case Step::Op::Gone:
          // After Gone the name is erased, so a file listed under its old number must be seen
          // twice again before it counts.
          diff.note_gone(step.name);
          break;
      }
    }
  }
}

TEST(ListFilesTest, ListsTheFilesOfTheDirectoryWithTheirIdentity) {
  TempDir dir;
  write_file(dir.path() / "a.gdt", "123");
  write_file(dir.path() / "b.txt");
  fs::create_directory(dir.path() / "sub.gdt");
  auto listed = list_files(dir.path());
  ASSERT_TRUE(listed.has_value());
  // The listing comes in the file system's order, so it is sorted before the checks.
  std::sort(listed->begin(), listed->end(),
            [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
  // The subdirectory sub.gdt is left out, so only a.gdt and b.txt remain.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a.gdt");
  EXPECT_EQ((*listed)[0].identity, identify_file(dir.path() / "a.gdt"));
  EXPECT_EQ((*listed)[1].name, "b.txt");

  // A directory that does not exist fails the iterator's construction, and the error comes back as
  // NotFound.
  const auto missing = list_files(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace viduvorori
