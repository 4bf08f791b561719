#include "orders/order_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>

#include "support/testing/log_capture.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

using testing::LogCapture;
using testing::TempDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class OrderJournalTest : public ::testing::Test {
 protected:
  std::filesystem::path journal_path() const { return dir_.path() / "korvani.journal"; }
  std::filesystem::path gdt(const std::string& name) const { return dir_.path() / name; }

  JournalEntry entry(const std::string& file, std::size_t position, OrderStep step,
                     const std::string& content = "content") const {
    return JournalEntry{OrderOrigin{gdt(file), *digest_of(content), position},
                        "47" + std::to_string(position), step,
                        "9150f4cc-60b8-4215-a65c-7da189d2902" + std::to_string(position),
                        "4711-00000" + std::to_string(position)};
  }

  // Files as the compaction sees them: name -> content; a name not given is gone.
  ContentNow contents(std::map<std::string, std::string> files) const {
    return [this, files](const std::filesystem::path& path) -> std::optional<ContentDigest> {
      for (const auto& [name, content] : files) {
        if (path == gdt(name)) return *digest_of(content);
      }
      return std::nullopt;
    };
  }

  // Records each entry in turn; the test fails at the first that cannot be written.
  static void record_all(OrderJournal& journal, std::initializer_list<JournalEntry> entries) {
    for (const auto& each : entries) ASSERT_TRUE(journal.record(each));
  }

  TempDir dir_;
};

TEST_F(OrderJournalTest, EntriesSurviveReopeningAndTheLatestStepHolds) {
  {
    OrderJournal journal(journal_path());
    record_all(
        journal,
        {entry("a.gdt", 0, OrderStep::SampleIssued), entry("a.gdt", 0, OrderStep::LabelStored),
         entry("a.gdt", 1, OrderStep::Uncertain), entry("b.gdt", 0, OrderStep::Printed)});
    if (HasFatalFailure()) return;
  }
  OrderJournal again(journal_path());
  const auto entries = again.entries_of(gdt("a.gdt"), *digest_of("content"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], entry("a.gdt", 0, OrderStep::LabelStored));
  EXPECT_EQ(entries[1], entry("a.gdt", 1, OrderStep::Uncertain));
  EXPECT_TRUE(again.entries_of(gdt("a.gdt"), *digest_of("other content")).empty())
      << "the same name with another content is another order";
  // A relative spelling of the same file finds the same entries.
  const auto working = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(again.entries_of("b.gdt", *digest_of("content")).size(), 1u);
  EXPECT_EQ(again.entries_of(std::filesystem::path(".") / "b.gdt", *digest_of("content")).size(),
            1u);
  std::filesystem::current_path(working);
}

TEST_F(OrderJournalTest, AnotherInstancesRecordsAreSeen) {
  OrderJournal first(journal_path());
  OrderJournal second(journal_path());
  EXPECT_TRUE(first.entries_of(gdt("a.gdt"), *digest_of("content")).empty());
  ASSERT_TRUE(second.record(entry("a.gdt", 0, OrderStep::SampleIssued)));
  EXPECT_EQ(first.entries_of(gdt("a.gdt"), *digest_of("content")).size(), 1u);
}

TEST_F(OrderJournalTest, EndDropsTheFilesEntriesOfThatContentOnly) {
  OrderJournal journal(journal_path());
  ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::Printed, "old")));
  ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::SampleIssued, "new")));
  ASSERT_TRUE(journal.end(gdt("a.gdt"), *digest_of("old")));
  OrderJournal again(journal_path());
  EXPECT_TRUE(again.entries_of(gdt("a.gdt"), *digest_of("old")).empty());
  EXPECT_EQ(again.entries_of(gdt("a.gdt"), *digest_of("new")).size(), 1u);
  ASSERT_TRUE(again.end(gdt("a.gdt"), std::nullopt));
  EXPECT_TRUE(OrderJournal(journal_path()).entries_of(gdt("a.gdt"), *digest_of("new")).empty());
}

TEST_F(OrderJournalTest, EndOfAFileWithoutEntriesWritesNothing) {
  OrderJournal journal(journal_path());
  ASSERT_TRUE(journal.end(gdt("a.gdt"), *digest_of("content")));
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

TEST_F(OrderJournalTest, UndeletableIsNotedOnce) {
  OrderJournal journal(journal_path());
  EXPECT_FALSE(journal.note_undeletable(gdt("a.gdt"), *digest_of("content")));
  EXPECT_TRUE(journal.note_undeletable(gdt("a.gdt"), *digest_of("content")));
  EXPECT_TRUE(OrderJournal(journal_path()).note_undeletable(gdt("a.gdt"), *digest_of("content")));
  EXPECT_FALSE(journal.note_undeletable(gdt("a.gdt"), *digest_of("changed")));
}

TEST_F(OrderJournalTest, CompactionEndsEntriesOfGoneAndChangedFilesAndNamesTheirSamples) {
  {
    OrderJournal journal(journal_path());
    record_all(journal, {entry("kept.gdt", 0, OrderStep::LabelStored),
                         entry("gone.gdt", 0, OrderStep::SampleIssued),
                         entry("changed.gdt", 0, OrderStep::Printed),
                         entry("unsure.gdt", 0, OrderStep::Uncertain)});
    if (HasFatalFailure()) return;
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(journal.record(entry("kept.gdt", 0, OrderStep::LabelStored)));
  }
  const auto size_before = std::filesystem::file_size(journal_path());
  LogCapture log;
  OrderJournal journal(journal_path());
  journal.compact(contents({{"kept.gdt", "content"}, {"changed.gdt", "new content"}}));
  EXPECT_LT(std::filesystem::file_size(journal_path()), size_before / 4);
  EXPECT_EQ(journal.entries_of(gdt("kept.gdt"), *digest_of("content")).size(), 1u);
  EXPECT_TRUE(journal.entries_of(gdt("gone.gdt"), *digest_of("content")).empty());
  EXPECT_TRUE(journal.entries_of(gdt("changed.gdt"), *digest_of("content")).empty());
  EXPECT_TRUE(journal.entries_of(gdt("unsure.gdt"), *digest_of("content")).empty());
  std::string messages;
  for (const auto& message : log.messages()) messages += message + "\n";
  EXPECT_NE(messages.find("Order of sample 4711-000000 for patient 470 ends"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("gone.gdt\") is gone"), std::string::npos) << messages;
  EXPECT_NE(messages.find("changed.gdt\") is changed"), std::string::npos) << messages;
  EXPECT_NE(messages.find("the lab may have issued a sample"), std::string::npos) << messages;
}

#ifndef _WIN32
TEST_F(OrderJournalTest, IsCreatedForItsOwnerAlone) {
  OrderJournal journal(journal_path());
  ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::SampleIssued)));
  const auto perms = std::filesystem::status(journal_path()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
#endif

// A crash may cut the last record anywhere, and anything may be appended to the file: what
// checks out is read, the rest skipped with a warning, and the next record is not lost.
TEST_F(OrderJournalTest, TornAndDamagedRecordsAreSkipped) {
  {
    OrderJournal journal(journal_path());
    ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::SampleIssued)));
  }
  const std::string first = read_text(journal_path());
  {
    OrderJournal journal(journal_path());
    ASSERT_TRUE(journal.record(entry("a.gdt", 1, OrderStep::LabelStored)));
  }
  const std::string whole = read_text(journal_path());
  const std::string last = whole.substr(first.size());
  // Up to the last record's line feed: a record without it is whole all the same.
  for (std::size_t cut = 0; cut + 1 < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_text(journal_path(), first + last.substr(0, cut));
    OrderJournal journal(journal_path());
    {
      LogCapture log;
      const auto entries = journal.entries_of(gdt("a.gdt"), *digest_of("content"));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].step, OrderStep::SampleIssued);
      EXPECT_EQ(log.messages().size(), cut == 0 ? 0u : 1u);
    }
    ASSERT_TRUE(journal.record(entry("a.gdt", 2, OrderStep::Printed)));
    LogCapture log;
    const auto entries =
        OrderJournal(journal_path()).entries_of(gdt("a.gdt"), *digest_of("content"));
    ASSERT_EQ(entries.size(), 2u) << "the record after a cut one is read";
    EXPECT_EQ(entries[1].step, OrderStep::Printed);
  }
  const std::string damaged[] = {
      "garbage\n",
      std::string(200, '\0'),
      "0123456789abcdef {\"op\":\"entry\"}\n",
      whole.substr(first.size(), 10) + "X" + whole.substr(first.size() + 11),
  };
  for (const auto& tail : damaged) {
    write_text(journal_path(), first + tail);
    LogCapture log;
    OrderJournal journal(journal_path());
    journal.compact(contents({{"a.gdt", "content"}}));
    const auto entries = journal.entries_of(gdt("a.gdt"), *digest_of("content"));
    ASSERT_EQ(entries.size(), 1u) << tail;
    EXPECT_FALSE(log.messages().empty()) << tail;
  }
}

TEST_F(OrderJournalTest, AnUnwritableJournalIsAnErrorNotAFault) {
  std::filesystem::create_directory(journal_path());  // a directory in its place
  OrderJournal journal(journal_path());
  journal.compact(contents({}));
  EXPECT_FALSE(journal.record(entry("a.gdt", 0, OrderStep::SampleIssued)));
  EXPECT_TRUE(journal.entries_of(gdt("a.gdt"), *digest_of("content")).empty());
}

}  // namespace
}  // namespace viduvorori
