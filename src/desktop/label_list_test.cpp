// The labels to print again, on a real directory: which stay listed across a restart, and what
// a damaged list file leaves of them.

#include "desktop/label_list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

using std::chrono::sys_seconds;
using Seconds = std::chrono::seconds;

class LabelListTest : public ::testing::Test {
 protected:
  LabelListTest() { std::filesystem::create_directory(pdf_dir()); }

  std::filesystem::path pdf_dir() const { return dir_.path() / "pdf"; }
  std::filesystem::path list_file() const { return dir_.path() / "korvani.labels"; }

  // A label stored at `minute` past 10:00 UTC on some day, with its PDF in PDF_DIR.
  StoredLabel stored(int n) const {
    StoredLabel label{fmt::format("0e3e{:04}-0000-4000-8000-00000000abcd", n),
                      "SN-" + std::to_string(n), std::to_string(4700 + n), "Müller-Weiß",
                      sys_seconds(Seconds(1'700'000'000 + 60 * n))};
    std::ofstream(pdf_dir() / (label.sample_id + ".pdf")) << "%PDF-1.4";
    return label;
  }

  static std::vector<std::string> numbers(const std::vector<StoredLabel>& labels) {
    std::vector<std::string> out;
    for (const auto& label : labels) out.push_back(label.sample_number);
    return out;
  }

  std::string list_text() const {
    std::ifstream in(list_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_list(const std::string& text) const {
    std::ofstream(list_file(), std::ios::binary | std::ios::trunc) << text;
  }

  testing::TempDir dir_;
};

TEST_F(LabelListTest, NewestFirstAtMostTenAndTheSameAfterARestart) {
  std::vector<StoredLabel> added;
  {
    LabelList list(list_file(), pdf_dir());
    EXPECT_TRUE(list.current().empty()) << "no file yet";
    for (int n = 1; n <= 12; ++n) {
      added.push_back(stored(n));
      list.add(added.back());
    }
    // An order taken up again stores the same label: it keeps its place.
    list.add(added[10]);
    const auto current = list.current();
    ASSERT_EQ(current.size(), kLabelsListed);
    EXPECT_EQ(current.front(), added[11]);
    EXPECT_EQ(current.back(), added[2]);
  }
  LabelList restarted(list_file(), pdf_dir());
  EXPECT_EQ(numbers(restarted.current()),
            (std::vector<std::string>{"SN-12", "SN-11", "SN-10", "SN-9", "SN-8", "SN-7", "SN-6",
                                      "SN-5", "SN-4", "SN-3"}));
  EXPECT_EQ(restarted.current().front(), added[11]) << "every field read back";
  EXPECT_EQ(restarted.pdf_of(added[11].sample_id), pdf_dir() / (added[11].sample_id + ".pdf"));
  EXPECT_EQ(restarted.pdf_of(added[0].sample_id), std::nullopt) << "pushed out of the list";
}

TEST_F(LabelListTest, ALabelGoneFromThePdfDirectoryDropsOutAndStaysOut) {
  LabelList list(list_file(), pdf_dir());
  const StoredLabel first = stored(1);
  const StoredLabel second = stored(2);
  list.add(first);
  list.add(second);
  std::filesystem::remove(list.pdf_path(first));

  EXPECT_EQ(numbers(list.current()), std::vector<std::string>{"SN-2"});
  EXPECT_EQ(list.pdf_of(first.sample_id), std::nullopt);
  EXPECT_EQ(list_text().find(first.sample_id), std::string::npos) << "still in the file";
  // Even when the file comes back later, it is not listed again by itself.
  stored(1);
  EXPECT_EQ(numbers(LabelList(list_file(), pdf_dir()).current()), std::vector<std::string>{"SN-2"});
}

TEST_F(LabelListTest, DamagedLinesAreSkippedAndTheRestIsRead) {
  {
    LabelList list(list_file(), pdf_dir());
    for (int n = 1; n <= 4; ++n) list.add(stored(n));
  }
  std::string text = list_text();
  // Newest first: lines of 4, 3, 2, 1. Line 2 gets a changed letter, the last line is cut off
  // as a crash while writing would leave it.
  const std::size_t second_line = text.find('\n') + 1;
  text[text.find("SN-3", second_line)] = 'X';
  text.resize(text.size() - 10);
  write_list(text);

  LabelList list(list_file(), pdf_dir());
  EXPECT_EQ(numbers(list.current()), (std::vector<std::string>{"SN-4", "SN-2"}));
  list.add(stored(5));
  EXPECT_EQ(numbers(LabelList(list_file(), pdf_dir()).current()),
            (std::vector<std::string>{"SN-5", "SN-4", "SN-2"}));
}

// A line of the list as the program writes it, checksum and all, with any sample id: what
// another local user who can write the file could forge.
TEST_F(LabelListTest, ASampleIdIsReadOnlyAsAUuidAndNamesOnlyItsPdf) {
  std::ofstream(dir_.path() / "outside.pdf") << "%PDF-1.4";
  std::ofstream(pdf_dir() / "a b#c.pdf") << "%PDF-1.4";
  const std::string absolute = (dir_.path() / "outside").string();
  for (const std::string& forged :
       {std::string("../outside"), absolute, std::string("a b#c"), std::string(""),
        std::string(".."), std::string("0e3e0001-0000-4000-8000-00000000abcd/../../outside"),
        std::string("0e3e0001-0000-4000-8000-00000000abcd x"),
        std::string("0e3e0001-0000-4000-8000-00000000abc"), std::string(R"(\\server\share\x)")}) {
    {
      LabelList list(list_file(), pdf_dir());
      StoredLabel label = stored(1);
      label.sample_id = forged;
      std::filesystem::remove(list_file());
      list.add(label);
    }
    LabelList list(list_file(), pdf_dir());
    EXPECT_TRUE(list.current().empty()) << forged;
    EXPECT_EQ(list.pdf_of(forged), std::nullopt) << forged;
  }
  // Another spelling of a UUID is read in its canonical form, which alone names the PDF.
  const StoredLabel label = stored(7);
  {
    LabelList list(list_file(), pdf_dir());
    StoredLabel spelled = label;
    spelled.sample_id = "{0E3E0007-0000-4000-8000-00000000ABCD}";
    std::filesystem::remove(list_file());
    list.add(spelled);
  }
  LabelList list(list_file(), pdf_dir());
  ASSERT_EQ(list.current().size(), 1u);
  EXPECT_EQ(list.current().front().sample_id, label.sample_id);
  EXPECT_EQ(list.pdf_of(label.sample_id), pdf_dir() / (label.sample_id + ".pdf"));
}

TEST_F(LabelListTest, TheFileIsNotGarbage) {
  for (const char* text : {"", "\n\n", "not a label\n", "0123456789abcdef {}\n"}) {
    write_list(text);
    EXPECT_TRUE(LabelList(list_file(), pdf_dir()).current().empty()) << text;
  }
}

TEST(LabelEntryText, TimePatientAndSampleNumber) {
  struct Case {
    ClockTime at;
    const char* patient;
    const char* family;
    const char* expected;
  };
  const Case cases[] = {
      {{10, 42}, "4711", "Müller-Weiß", "10:42 · 4711 Müller-Weiß · 2024-000123-7"},
      {{9, 5}, "12", "Ode", "09:05 · 12 Ode · 2024-000123-7"},
      {{0, 0}, "", "", "00:00 ·   · 2024-000123-7"},
  };
  for (const auto& c : cases) {
    const StoredLabel label{"id", "2024-000123-7", c.patient, c.family, {}};
    EXPECT_EQ(label_entry_text(label, c.at), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace viduvorori
