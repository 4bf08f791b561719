#include "orders/order_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "support/file_place.hpp"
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

std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& message : messages) out += message + "\n";
  return out;
}

// Digests are not to be had while it lives, as when libcrypto cannot be loaded.
class WithheldDigests {
 public:
  WithheldDigests() { withhold_digests("libcrypto.so.3: cannot open shared object file"); }
  ~WithheldDigests() { withhold_digests(""); }
  WithheldDigests(const WithheldDigests&) = delete;
  WithheldDigests& operator=(const WithheldDigests&) = delete;
};

class OrderJournalTest : public ::testing::Test {
 protected:
  std::filesystem::path journal_path() const { return dir_.path() / "korvani.journal"; }
  std::filesystem::path gdt(const std::string& name) const { return dir_.path() / name; }

  JournalEntry entry(const std::string& file, std::size_t position, OrderStep step,
                     const std::string& content = "content") const {
    return JournalEntry{
        OrderOrigin{gdt(file), *digest_of(content), position}, "47" + std::to_string(position),
        step,
        step == OrderStep::Uncertain
            ? std::string()
            : "9150f4cc-60b8-4215-a65c-7da189d2902" + std::to_string(position),
        step == OrderStep::Uncertain ? std::string() : "4711-00000" + std::to_string(position)};
  }

  // The journal as the compaction sees the files: name -> content, a name not given is gone;
  // each directory is listable on the volume `volumes` gives it ("vol" by default), and one
  // in `unlisted` cannot be listed.
  OrderJournal sighted(std::map<std::string, std::string> files = {},
                       std::map<std::filesystem::path, std::string> volumes = {},
                       std::set<std::filesystem::path> unlisted = {}) const {
    FileSight sight;
    sight.content = [this, files](const std::filesystem::path& path)
        -> std::expected<std::optional<ContentDigest>, IoError> {
      for (const auto& [name, content] : files) {
        if (file_place(path) == file_place(gdt(name))) return *digest_of(content);
      }
      return std::nullopt;
    };
    sight.directory =
        [volumes,
         unlisted](const std::filesystem::path& directory) -> std::expected<std::string, IoError> {
      for (const auto& each : unlisted) {
        if (file_place(directory / "x") == file_place(each / "x")) {
          return std::unexpected(IoError::from_kind(ErrorKind::NotFound));
        }
      }
      for (const auto& [each, volume] : volumes) {
        if (file_place(directory / "x") == file_place(each / "x")) return volume;
      }
      return std::string("vol");
    };
    return OrderJournal(journal_path(), std::move(sight));
  }

  // The entries of the file with that content; the test fails when the journal cannot be read.
  static std::vector<JournalEntry> found(OrderJournal& journal, const std::filesystem::path& file,
                                         const std::string& content = "content",
                                         const std::optional<DoneFile>& file_now = {}) {
    auto entries = journal.entries_of(file, *digest_of(content), file_now);
    EXPECT_TRUE(entries.has_value());
    return entries.value_or(std::vector<JournalEntry>{});
  }

  // Records each entry in turn; the test fails at the first that cannot be written.
  static void record_all(OrderJournal& journal, std::initializer_list<JournalEntry> entries) {
    for (const auto& each : entries) ASSERT_TRUE(journal.record(each));
  }

  TempDir dir_;
};

TEST_F(OrderJournalTest, EntriesSurviveReopeningAndTheLatestStepHolds) {
  {
    OrderJournal journal = sighted();
    record_all(
        journal,
        {entry("a.gdt", 0, OrderStep::SampleIssued), entry("a.gdt", 0, OrderStep::LabelStored),
         entry("a.gdt", 1, OrderStep::Uncertain), entry("b.gdt", 0, OrderStep::Printed)});
    if (HasFatalFailure()) return;
  }
  OrderJournal again = sighted();
  const auto entries = found(again, gdt("a.gdt"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].step, OrderStep::LabelStored);
  EXPECT_EQ(entries[0].sample_number, "4711-000000");
  EXPECT_EQ(entries[1].step, OrderStep::Uncertain);
  EXPECT_EQ(entries[1].origin.position, 1u);
  EXPECT_TRUE(found(again, gdt("a.gdt"), "other content").empty())
      << "the same name with another content is another order";
  // A relative spelling of the same file finds the same entries.
  const auto working = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(found(again, "b.gdt").size(), 1u);
  EXPECT_EQ(found(again, std::filesystem::path(".") / "b.gdt").size(), 1u);
  std::filesystem::current_path(working);
}

// However a start spells GDT_DIR, its files have their entries.
TEST_F(OrderJournalTest, EverySpellingOfADirectoryNamesTheSameFiles) {
  std::filesystem::create_directories(dir_.path() / "gdt" / "sub");
  std::error_code no_links;
  std::filesystem::create_directory_symlink(dir_.path() / "gdt", dir_.path() / "link", no_links);
  {
    OrderJournal journal = sighted();
    ASSERT_TRUE(journal.record(entry("gdt/a.gdt", 0, OrderStep::SampleIssued)));
  }
  std::vector<std::filesystem::path> spellings = {
      dir_.path() / "gdt" / "sub" / ".." / "a.gdt",
      dir_.path() / "gdt" / "." / "a.gdt",
  };
  if (!no_links) spellings.push_back(dir_.path() / "link" / "a.gdt");
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.string());
    OrderJournal journal = sighted();
    EXPECT_EQ(found(journal, spelling).size(), 1u);
    ASSERT_TRUE(journal.end(spelling, std::nullopt));
    EXPECT_TRUE(found(journal, gdt("gdt/a.gdt")).empty()) << "the end names the same file";
    ASSERT_TRUE(journal.record(entry("gdt/a.gdt", 0, OrderStep::SampleIssued)));
  }
}

// A journal an earlier version wrote names its files by their absolute paths as spelled; the
// same records name the same files now.
TEST_F(OrderJournalTest, RecordsOfTheEarlierFormNameTheirFiles) {
  std::filesystem::create_directories(dir_.path() / "gdt" / "sub");
  const std::string path = (dir_.path() / "gdt" / "sub" / ".." / "a.gdt").string();
  std::string hex;
  for (const unsigned char c : path) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  const std::string body = R"({"content":")" + digest_of("content")->hex() + R"(","file":")" + hex +
                           R"(","op":"entry","patient":"47","position":0,)"
                           R"("sample_id":"9150f4cc-60b8-4215-a65c-7da189d29020",)"
                           R"("sample_number":"4711-1","step":"issued"})";
  write_text(journal_path(), digest_of(body)->hex().substr(0, 16) + " " + body + "\n");
  OrderJournal journal = sighted();
  EXPECT_EQ(found(journal, dir_.path() / "gdt" / "a.gdt").size(), 1u);
}

TEST_F(OrderJournalTest, EndDropsTheFilesEntriesOfThatContentOnly) {
  OrderJournal journal = sighted();
  ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::Printed, "old")));
  ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::SampleIssued, "new")));
  ASSERT_TRUE(journal.end(gdt("a.gdt"), *digest_of("old")));
  OrderJournal again = sighted();
  EXPECT_TRUE(found(again, gdt("a.gdt"), "old").empty());
  EXPECT_EQ(found(again, gdt("a.gdt"), "new").size(), 1u);
  LogCapture log;
  ASSERT_TRUE(again.end(gdt("a.gdt"), std::nullopt));
  OrderJournal third(journal_path());
  EXPECT_TRUE(found(third, gdt("a.gdt"), "new").empty());
  // A file seen gone while running: the staff hear of its order's sample.
  EXPECT_NE(joined(log.messages()).find("Order of sample 4711-000000 for patient 470 ends"),
            std::string::npos)
      << joined(log.messages());
}

TEST_F(OrderJournalTest, EndOfAFileWithoutEntriesWritesNothing) {
  OrderJournal journal = sighted();
  ASSERT_TRUE(journal.end(gdt("a.gdt"), *digest_of("content")));
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

// A request that issued no sample for certain takes its record back.
TEST_F(OrderJournalTest, ADroppedEntryIsGoneAfterReopening) {
  {
    OrderJournal journal = sighted();
    record_all(journal,
               {entry("a.gdt", 0, OrderStep::Uncertain), entry("a.gdt", 1, OrderStep::Uncertain)});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(journal.drop(entry("a.gdt", 0, OrderStep::Uncertain).origin));
    ASSERT_EQ(found(journal, gdt("a.gdt")).size(), 1u);
  }
  OrderJournal again = sighted();
  const auto entries = found(again, gdt("a.gdt"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].origin.position, 1u);
}

TEST_F(OrderJournalTest, UndeletableIsNotedOncePerDoneFile) {
  const DoneFile first{7, 100};
  const DoneFile other{8, 100};
  OrderJournal journal = sighted();
  EXPECT_FALSE(journal.note_undeletable(gdt("a.gdt"), *digest_of("content"), first));
  EXPECT_TRUE(journal.note_undeletable(gdt("a.gdt"), *digest_of("content"), first));
  EXPECT_TRUE(
      OrderJournal(journal_path()).note_undeletable(gdt("a.gdt"), *digest_of("content"), first));
  EXPECT_FALSE(journal.note_undeletable(gdt("a.gdt"), *digest_of("changed"), first));
  EXPECT_FALSE(journal.note_undeletable(gdt("a.gdt"), *digest_of("content"), other))
      << "identical bytes in another file are another file";
  // Seen gone, the note ends: the same bytes later are heard of again.
  ASSERT_TRUE(journal.end(gdt("a.gdt"), std::nullopt));
  EXPECT_FALSE(journal.note_undeletable(gdt("a.gdt"), *digest_of("content"), other));
}

// A done order holds only for the file it was done with: identical bytes written again, or in
// another file put in its place, are a new order.
TEST_F(OrderJournalTest, APrintedEntryHoldsOnlyForItsFile) {
  JournalEntry done = entry("a.gdt", 0, OrderStep::Printed);
  done.done_file = DoneFile{7, 100};
  {
    OrderJournal journal = sighted();
    ASSERT_TRUE(journal.record(done));
    JournalEntry issued = entry("b.gdt", 0, OrderStep::SampleIssued);
    issued.done_file = DoneFile{9, 100};
    ASSERT_TRUE(journal.record(issued));
  }
  OrderJournal journal = sighted();
  const struct {
    std::optional<DoneFile> now;
    std::size_t entries;
  } cases[] = {
      {DoneFile{7, 100}, 1},
      {DoneFile{8, 100}, 0},  // another file
      {DoneFile{7, 101}, 0},  // written again
      {std::nullopt, 1},      // the file could not be looked at: as before
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found(journal, gdt("a.gdt"), "content", cases[i].now).size(), cases[i].entries);
  }
  // An order that is not done yet goes on with whatever file holds its bytes.
  EXPECT_EQ(found(journal, gdt("b.gdt"), "content", DoneFile{1, 1}).size(), 1u);
}

TEST_F(OrderJournalTest, CompactionEndsEntriesOfGoneAndChangedFilesAndNamesTheirSamples) {
  {
    OrderJournal journal = sighted();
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
  OrderJournal compacting = sighted({{"kept.gdt", "content"}, {"changed.gdt", "new content"}});
  compacting.compact();
  EXPECT_LT(std::filesystem::file_size(journal_path()), size_before / 4);
  OrderJournal again = sighted();
  EXPECT_EQ(found(again, gdt("kept.gdt")).size(), 1u);
  EXPECT_TRUE(found(again, gdt("gone.gdt")).empty());
  EXPECT_TRUE(found(again, gdt("changed.gdt")).empty());
  EXPECT_TRUE(found(again, gdt("unsure.gdt")).empty());
  const std::string messages = joined(log.messages());
  EXPECT_NE(messages.find("Order of sample 4711-000000 for patient 470 ends"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("gone.gdt\") is gone"), std::string::npos) << messages;
  EXPECT_NE(messages.find("changed.gdt\") is changed"), std::string::npos) << messages;
  EXPECT_NE(messages.find("the lab may have issued a sample"), std::string::npos) << messages;
}

// What the clean-up cannot see it does not end: a GDT directory that cannot be listed, or an
// empty mount point where the share was, ends no entry and leaves the journal as it is.
TEST_F(OrderJournalTest, CompactionEndsNothingItCannotSee) {
  std::filesystem::create_directories(dir_.path() / "share");
  {
    OrderJournal writing = sighted({}, {{dir_.path() / "share", "cifs:1"}});
    record_all(writing, {entry("share/a.gdt", 0, OrderStep::SampleIssued),
                         entry("share/a.gdt", 0, OrderStep::LabelStored),
                         entry("b.gdt", 0, OrderStep::Printed)});
    if (HasFatalFailure()) return;
  }
  const std::string before = read_text(journal_path());
  const struct {
    const char* name;
    std::map<std::filesystem::path, std::string> volumes;
    std::set<std::filesystem::path> unlisted;
    const char* warning;  // empty: the gone files' entries end
  } cases[] = {
      {"directory cannot be listed", {}, {dir_.path() / "share"}, "cannot be listed"},
      {"another file system", {{dir_.path() / "share", "ext4:2"}}, {}, "not on the file system"},
      {"the same file system", {{dir_.path() / "share", "cifs:1"}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(journal_path(), before);
    LogCapture log;
    OrderJournal compacting = sighted({}, c.volumes, c.unlisted);
    compacting.compact();
    OrderJournal again = sighted();
    if (*c.warning != '\0') {
      EXPECT_EQ(read_text(journal_path()), before) << "nothing is rewritten";
      EXPECT_EQ(found(again, gdt("share/a.gdt")).size(), 1u);
      EXPECT_EQ(found(again, gdt("b.gdt")).size(), 1u) << "no entry ends, of any directory";
      ASSERT_EQ(log.records().size(), 1u) << joined(log.messages());
      EXPECT_EQ(log.records()[0].level, Level::Warn);
      EXPECT_NE(log.messages()[0].find(c.warning), std::string::npos) << log.messages()[0];
    } else {
      EXPECT_TRUE(found(again, gdt("share/a.gdt")).empty());
      EXPECT_TRUE(found(again, gdt("b.gdt")).empty());
    }
  }
}

TEST_F(OrderJournalTest, ACompactionOfAFileWhoseContentCannotBeToldKeepsItsEntry) {
  {
    OrderJournal writing(journal_path());
    ASSERT_TRUE(writing.record(entry("a.gdt", 0, OrderStep::SampleIssued)));
  }
  FileSight sight;
  sight.content =
      [](const std::filesystem::path&) -> std::expected<std::optional<ContentDigest>, IoError> {
    return std::unexpected(IoError::from_kind(ErrorKind::PermissionDenied));
  };
  sight.directory = [](const std::filesystem::path&) -> std::expected<std::string, IoError> {
    return "vol";
  };
  OrderJournal compacting(journal_path(), sight);
  compacting.compact();
  OrderJournal again = sighted();
  EXPECT_EQ(found(again, gdt("a.gdt")).size(), 1u);
}

#ifndef _WIN32
TEST_F(OrderJournalTest, IsCreatedForItsOwnerAlone) {
  OrderJournal journal = sighted();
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
    OrderJournal journal = sighted();
    ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::SampleIssued)));
  }
  const std::string first = read_text(journal_path());
  {
    OrderJournal journal = sighted();
    ASSERT_TRUE(journal.record(entry("a.gdt", 1, OrderStep::LabelStored)));
  }
  const std::string whole = read_text(journal_path());
  const std::string last = whole.substr(first.size());
  // Up to the last record's line feed: a record without it is whole all the same.
  for (std::size_t cut = 0; cut + 1 < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_text(journal_path(), first + last.substr(0, cut));
    OrderJournal journal = sighted();
    {
      LogCapture log;
      const auto entries = found(journal, gdt("a.gdt"));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].step, OrderStep::SampleIssued);
      EXPECT_EQ(log.messages().size(), cut == 0 ? 0u : 1u);
    }
    ASSERT_TRUE(journal.record(entry("a.gdt", 2, OrderStep::Printed)));
    LogCapture log;
    OrderJournal again = sighted();
    const auto entries = found(again, gdt("a.gdt"));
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
    OrderJournal compacting = sighted({{"a.gdt", "content"}});
    compacting.compact();
    EXPECT_EQ(read_text(journal_path()), first) << "the damaged record is left out: " << tail;
    OrderJournal again = sighted();
    ASSERT_EQ(found(again, gdt("a.gdt")).size(), 1u) << tail;
    EXPECT_FALSE(log.messages().empty()) << tail;
  }
}

// A record with a good checksum that this version does not understand (a newer version's) is
// ignored, and kept as it stands; one whose sample id is no UUID never names a file.
TEST_F(OrderJournalTest, RecordsNotUnderstoodAreKeptAsTheyStand) {
  const auto line = [](const std::string& body) {
    return digest_of(body)->hex().substr(0, 16) + " " + body + "\n";
  };
  std::string file_hex;
  for (const unsigned char c : file_place(gdt("a.gdt")).string()) {
    constexpr char kDigits[] = "0123456789abcdef";
    file_hex += kDigits[c >> 4];
    file_hex += kDigits[c & 15];
  }
  const std::string head =
      R"({"content":")" + digest_of("content")->hex() + R"(","file":")" + file_hex + R"(",)";
  const auto entry_body = [&](const std::string& sample_id, const std::string& extra = "") {
    return head + R"("op":"entry","patient":"47","position":0,"sample_id":")" + sample_id +
           R"(","sample_number":"4711-1","step":"issued")" + extra + "}";
  };
  const struct {
    const char* name;
    std::string body;
    bool applied;  // else kept as it stands
    const char* sample_id = "";
  } cases[] = {
      {"canonical id", entry_body("9150f4cc-60b8-4215-a65c-7da189d29020"), true,
       "9150f4cc-60b8-4215-a65c-7da189d29020"},
      {"id in capitals and braces", entry_body("{9150F4CC-60B8-4215-A65C-7DA189D29020}"), true,
       "9150f4cc-60b8-4215-a65c-7da189d29020"},
      {"id with a path in it", entry_body("../../etc/passwd #"), false},
      {"empty id of an issued sample", entry_body(""), false},
      {"unknown field", entry_body("9150f4cc-60b8-4215-a65c-7da189d29020", R"(,"printer":"x")"),
       false},
      {"unknown op", head + R"("op":"archive","position":0})", false},
      {"unknown step",
       head + R"("op":"entry","patient":"47","position":0,"sample_id":"",)"
              R"("sample_number":"","step":"queued"})",
       false},
      {"no object", "[1,2,3]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(journal_path(), line(c.body));
    // A record that a later one supersedes: the clean-up rewrites the journal.
    {
      OrderJournal journal = sighted();
      ASSERT_TRUE(journal.record(entry("b.gdt", 0, OrderStep::SampleIssued)));
      ASSERT_TRUE(journal.record(entry("b.gdt", 0, OrderStep::LabelStored)));
    }
    LogCapture log;
    OrderJournal compacting = sighted({{"a.gdt", "content"}, {"b.gdt", "content"}});
    compacting.compact();
    EXPECT_TRUE(log.messages().empty()) << joined(log.messages());
    OrderJournal again = sighted();
    const auto entries = found(again, gdt("a.gdt"));
    if (c.applied) {
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries[0].sample_id, c.sample_id);
    } else {
      for (const auto& each : entries) EXPECT_NE(each.origin.position, 0u);
      EXPECT_NE(read_text(journal_path()).find(line(c.body)), std::string::npos)
          << "kept byte for byte";
    }
    EXPECT_EQ(found(again, gdt("b.gdt")).size(), 1u);
  }
}

// Without a digest no record can be checked or written: every record is kept as it stands,
// nothing is rewritten, and nothing new is recorded.
TEST_F(OrderJournalTest, WithoutADigestEveryRecordIsKept) {
  {
    OrderJournal journal = sighted();
    record_all(journal, {entry("a.gdt", 0, OrderStep::SampleIssued),
                         entry("a.gdt", 0, OrderStep::LabelStored)});
    if (HasFatalFailure()) return;
  }
  const std::string before = read_text(journal_path());
  {
    const WithheldDigests withheld;
    LogCapture log;
    OrderJournal compacting = sighted();  // the file is gone
    compacting.compact();
    EXPECT_FALSE(compacting.record(entry("a.gdt", 1, OrderStep::Uncertain)));
    EXPECT_EQ(read_text(journal_path()), before);
    for (const auto& record : log.records()) EXPECT_GT(record.level, Level::Warn) << record.message;
  }
  OrderJournal again = sighted();
  EXPECT_EQ(found(again, gdt("a.gdt")).size(), 1u);
}

// A journal that cannot be read is no empty journal: nothing is read from it, written to it or
// rewritten, and it is looked at again at its next use.
TEST_F(OrderJournalTest, AJournalThatCannotBeReadIsUnusableUntilItCanBe) {
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: this system cannot make it
  };
  const std::filesystem::path path = journal_path();
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere.journal";
  const Case cases[] = {
      {"a directory", [&] { return std::filesystem::create_directory(path); }},
      {"a symbolic link",
       [&] {
         write_text(elsewhere, "");
         std::error_code error;
         std::filesystem::create_symlink(elsewhere, path, error);
         return !error;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    if (!c.make()) continue;
    LogCapture log;
    OrderJournal journal(path);
    journal.compact();
    EXPECT_FALSE(journal.entries_of(gdt("a.gdt"), *digest_of("content")).has_value());
    EXPECT_FALSE(journal.record(entry("a.gdt", 0, OrderStep::Uncertain)));
    EXPECT_FALSE(journal.end(gdt("a.gdt"), std::nullopt));
    EXPECT_NE(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular)
        << "left in place";
    // Mended, the same journal is read at its next use.
    std::filesystem::remove_all(path);
    ASSERT_TRUE(journal.record(entry("a.gdt", 0, OrderStep::Uncertain)));
    EXPECT_EQ(found(journal, gdt("a.gdt")).size(), 1u);
    EXPECT_TRUE(read_text(elsewhere).empty()) << "never written through a link";
  }
}

}  // namespace
}  // namespace viduvorori
