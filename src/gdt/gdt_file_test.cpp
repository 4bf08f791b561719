#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using viduvorori::testing::LogCapture;
using namespace std::chrono_literals;

// One line of a GDT file: `content` in ISO 8859-15 bytes, CR LF unless said otherwise.
std::string gdt_line(std::string_view identifier, std::string_view content,
                     std::string_view terminator = "\r\n") {
  return fmt::format("{:03}{}{}{}", content.size() + 9, identifier, content, terminator);
}

// A GDT 3.x master-data request: patient and person objects, CR LF, Latin-9 umlauts and
// a euro sign.
std::string master_data_file(std::string_view patient_number, bool sentence_length = false) {
  std::string file = gdt_line("8000", "6301");
  if (sentence_length) file += gdt_line("8100", "00000");
  file += gdt_line("9218", "03.50");
  file += gdt_line("8315", "LABOR");
  file += gdt_line("8145", "Obj_0045");
  file += gdt_line("8002", "Obj_0045");
  file += gdt_line("8147", "Obj_0047");
  file += gdt_line("8002", "Obj_0047");
  file += gdt_line("3000", patient_number);
  file += gdt_line("3101", "M\xFCller-Wei\xDF");
  file += gdt_line("3102", "J\xE4nne \xA4");
  file += gdt_line("3103", "19800229");
  file += gdt_line("3110", "W");
  file += gdt_line("8003", "Obj_0047");
  file += gdt_line("8003", "Obj_0045");
  file += gdt_line("8001", "6301");
  return file;
}

const PatientData kMasterDataPatient{"4711\u20AC", "J\u00E4nne \u20AC", "M\u00FCller-Wei\u00DF",
                                     1980y / 2 / 29, Sex::Female};

class HandleGdtFile : public ::testing::Test {
 protected:
  void SetUp() override { set_delay(std::nullopt); }

  void set_delay(std::optional<std::uint64_t> delay) { delay_ = delay; }

  std::filesystem::path write(const std::string& bytes, const std::string& name = "in.gdt") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Makes the file look as if it was written an hour ago.
  static void written_long_ago(const std::filesystem::path& path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
  }

  // Handles the file, recording the orders and answering each with `outcome_`; what the
  // handling left at the path goes to `left_`.
  Outcome handle(const std::filesystem::path& path,
                 const std::optional<FileIdentity>& announced = std::nullopt) {
    const HandledGdtFile handled = handle_gdt_file(
        path, announced, delay_,
        [this](PatientData patient, const OrderPlace& place) {
          orders_.push_back(std::move(patient));
          places_.push_back({place.file, place.content, place.position, place.identity});
          return outcome_;
        },
        [this](const GdtError& error) { unreadable_.push_back(error); },
        [this](const std::optional<ContentDigest>& content) { done_.push_back(content); });
    left_ = handled.left;
    return handled.outcome;
  }

  // The first record of the handling of `path`.
  std::string trying(const std::filesystem::path& path) {
    return "Trying to read Some(" + debug_form(path.string()) + ")";
  }

  testing::TempDir temp_dir_{"gdt_file_test_"};
  const std::filesystem::path dir_ = temp_dir_.path();
  std::optional<std::uint64_t> delay_;
  std::vector<PatientData> orders_;
  struct Place {
    std::filesystem::path file;
    std::optional<ContentDigest> content;
    std::size_t position;
    std::optional<FileIdentity> identity;
  };
  std::vector<Place> places_;
  std::vector<std::optional<ContentDigest>> done_;
  std::vector<GdtError> unreadable_;  // what the handlings told of files they could not read
  Outcome outcome_ = Outcome::Finished;
  std::optional<FileIdentity> left_;  // what the last handling left at the path
};

TEST_F(HandleGdtFile, MasterDataWithObjectsIsReadWithItsStructure) {
  LogCapture capture(LevelFilter::Info);
  const auto path = write(master_data_file("4711\xA4"));
  handle(path);

  EXPECT_THAT(orders_, ElementsAre(kMasterDataPatient));
  EXPECT_THAT(unreadable_, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(capture.messages(),
              ElementsAre(trying(path), "Patient number: \"4711\u20AC\"",
                          "Given name:     \"J\u00E4nne \u20AC\"",
                          "Family name:    \"M\u00FCller-Wei\u00DF\"", "Sex:            \"W\"",
                          "Birthday:       Some(\"19800229\")", "end of handling"));
}

TEST_F(HandleGdtFile, SentenceLengthFieldFallsBackToTheFlatReading) {
  LogCapture capture(LevelFilter::Warn);
  const auto path = write(master_data_file("4711\xA4", /*sentence_length=*/true));
  handle(path);

  EXPECT_THAT(orders_, ElementsAre(kMasterDataPatient));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(capture.messages(),
              ElementsAre("Could not load GDT file: InvalidGdtStructure -> Trying low level"));
}

TEST_F(HandleGdtFile, Gdt21FileWithNumericSex) {
  const std::pair<std::string, Sex> cases[] = {{"1", Sex::Male}, {"2", Sex::Female}};
  for (const auto& [sex, expected] : cases) {
    orders_.clear();
    // 2.1 style: bare LF, sentence length field, no sentence end, birthday day first.
    const auto path = write(gdt_line("8000", "6301", "\n") + gdt_line("8100", "00100", "\n") +
                            gdt_line("9218", "02.10", "\n") + gdt_line("3000", "02345", "\n") +
                            gdt_line("3101", "Gr\xFC\xDF", "\n") + gdt_line("3102", "Anna", "\n") +
                            gdt_line("3103", "24121960", "\n") + gdt_line("3110", sex, "\n"));
    handle(path);
    EXPECT_THAT(orders_,
                ElementsAre(PatientData{"02345", "Anna", "Gr\u00FC\u00DF", std::nullopt, expected}))
        << sex;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(HandleGdtFile, TwoMasterDataSentencesGiveTwoOrders) {
  const auto path = write(master_data_file("1") + master_data_file("2"));
  handle(path);
  ASSERT_EQ(orders_.size(), 2u);
  EXPECT_EQ(orders_[0].patient_number, "1");
  EXPECT_EQ(orders_[1].patient_number, "2");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Each order knows its place: the file, the digest of exactly the bytes that were read, the
// patient's position and the identity of the file its claim read; the file's end is told with
// the same digest.
TEST_F(HandleGdtFile, OrdersKnowTheirPlaceInTheFileAndItsEndIsTold) {
  const std::string bytes = master_data_file("1") + master_data_file("2");
  const auto path = write(bytes);
  const auto claimed = identify_file(path);
  ASSERT_TRUE(claimed);
  handle(path);
  ASSERT_EQ(places_.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(places_[i].file, path);
    EXPECT_EQ(places_[i].content, *digest_of(bytes));
    EXPECT_EQ(places_[i].position, i);
    EXPECT_EQ(places_[i].identity, claimed);
  }
  EXPECT_EQ(done_, (std::vector<std::optional<ContentDigest>>{*digest_of(bytes)}));

  // The flat reading counts its one order the same way; an abandoned order ends nothing.
  places_.clear();
  done_.clear();
  outcome_ = Outcome::Resume;
  const std::string flat = master_data_file("3", true);
  EXPECT_EQ(handle(write(flat, "flat.gdt")), Outcome::Resume);
  ASSERT_EQ(places_.size(), 1u);
  EXPECT_EQ(places_[0].content, *digest_of(flat));
  EXPECT_EQ(places_[0].position, 0u);
  EXPECT_TRUE(done_.empty());
}

TEST_F(HandleGdtFile, DeletesTheFileWheneverAReadingSucceeded) {
  struct Case {
    std::string bytes;
    std::size_t orders;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"", 0, {}},  // no sentences, no order
      {gdt_line("8000", "6301") + gdt_line("3000", "1"),
       1,
       {"Could not load GDT file: IncompleteFile -> Trying low level"}},
      {gdt_line("8000", "6301") + gdt_line("3101", "Doe") + gdt_line("8001", "6301"),
       0,
       {"No patient found"}},
      {gdt_line("8000", "6311") + gdt_line("8001", "6311"), 0, {"Unexpected sentence: 6311"}},
      {gdt_line("8000", "6301") + gdt_line("8001", "6302"),
       0,
       {"Could not load GDT file: IncorrectSentenceEnd -> Trying low level",
        "Got neither patient number of name!"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LogCapture capture(LevelFilter::Warn);
    orders_.clear();
    const auto path = write(cases[i].bytes);
    written_long_ago(path);  // none of them is still being written
    handle(path);
    EXPECT_EQ(orders_.size(), cases[i].orders) << "case " << i;
    EXPECT_FALSE(std::filesystem::exists(path)) << "case " << i;
    EXPECT_EQ(left_, std::nullopt) << "case " << i;
    EXPECT_EQ(capture.messages(), cases[i].warnings) << "case " << i;
  }
}

TEST_F(HandleGdtFile, KeepsAFileNeitherReadingAccepts) {
  const std::pair<std::string, std::string> cases[] = {
      {master_data_file("1") + gdt_line("3000", "x").replace(0, 3, "099"), "InvalidGdtLineLength"},
      {master_data_file("1") + "\r\n", "InvalidGdtFile"},
      {"\xEF\xBB\xBF" + master_data_file("1"), "InvalidGdtFile"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LogCapture capture(LevelFilter::Info);
    orders_.clear();
    unreadable_.clear();
    const auto path = write(cases[i].first);
    handle(path);
    EXPECT_THAT(orders_, IsEmpty()) << "case " << i;
    ASSERT_EQ(unreadable_.size(), 1u) << "case " << i;
    EXPECT_EQ(debug_form(unreadable_[0]), cases[i].second) << "case " << i;
    EXPECT_TRUE(std::filesystem::exists(path)) << "case " << i;
    EXPECT_EQ(left_, identify_file(path)) << "case " << i;
    std::vector<std::string> messages = capture.messages();
    // Drop the line-length records of the two readings.
    std::erase_if(messages, [](const std::string& m) {
      return m.starts_with("invalid line length") || m.starts_with("length:") ||
             m.starts_with("identifier:") || m.starts_with("content");
    });
    EXPECT_THAT(messages,
                ElementsAre(trying(path),
                            "Could not load GDT file: " + cases[i].second + " -> Trying low level",
                            "Failed to load GDT file: " + cases[i].second, "end of handling"))
        << "case " << i;
  }
}

// Another instance or an earlier handling took the file: nothing went wrong.
TEST_F(HandleGdtFile, FileGoneBeforeItsClaimIsADebugRecord) {
  LogCapture capture(LevelFilter::Debug);
  const auto path = dir_ / "gone.gdt";
  EXPECT_EQ(handle(path), Outcome::Finished);
  EXPECT_EQ(left_, std::nullopt);
  EXPECT_THAT(capture.messages(),
              ElementsAre(trying(path), "GDT file Some(" + debug_form(path.string()) +
                                            ") is gone: another instance or an earlier handling "
                                            "took it"));
  EXPECT_THAT(unreadable_, IsEmpty());
}

// A name that is still there but leads nowhere did not vanish through a handling: both
// readings fail as for any file that cannot be opened.
TEST_F(HandleGdtFile, DanglingLinkIsAnIoErrorBothTimes) {
  if constexpr (!std::is_same_v<std::filesystem::path::value_type, char>) {
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
  } else {
    LogCapture capture(LevelFilter::Info);
    const auto path = dir_ / "dangling.gdt";
    std::filesystem::create_symlink(dir_ / "nowhere", path);
    handle(path);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], trying(path));
    EXPECT_THAT(messages[1],
                ::testing::MatchesRegex("Could not load GDT file: IoError\\(Os \\{ code: "
                                        "2, kind: NotFound, message: \".+\" \\}\\) -> "
                                        "Trying low level"));
    EXPECT_THAT(messages[2],
                ::testing::MatchesRegex("Failed to load GDT file: IoError\\(Os \\{ "
                                        "code: 2, kind: NotFound, message: \".+\" \\}\\)"));
    EXPECT_EQ(messages[3], "end of handling");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_THAT(unreadable_, IsEmpty());
  }
}

// A named pipe (also behind a symbolic link) is opened without waiting for a writer, and
// left alone.
TEST_F(HandleGdtFile, EntryThatIsNoRegularFileIsLeftAlone) {
  if constexpr (!std::is_same_v<std::filesystem::path::value_type, char>) {
    GTEST_SKIP() << "no named pipes in a Windows directory";
  } else {
    const auto pipe = dir_ / "pipe.gdt";
    ASSERT_EQ(std::system(("mkfifo '" + pipe.string() + "'").c_str()), 0);
    std::filesystem::create_symlink(pipe, dir_ / "link.gdt");
    for (const auto& path : {pipe, dir_ / "link.gdt"}) {
      LogCapture capture(LevelFilter::Info);
      EXPECT_EQ(handle(path), Outcome::Finished);
      EXPECT_THAT(capture.records(),
                  ElementsAre(::testing::Field(&testing::CapturedRecord::message, trying(path)),
                              testing::CapturedRecord{
                                  Level::Error, "viduvorori",
                                  "GDT file Some(" + debug_form(path.string()) +
                                      ") is not a regular file (a pipe, a socket or a device): "
                                      "left alone"}));
      EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_THAT(orders_, IsEmpty());
  }
}

// Written in several sessions (a batch script appends line by line): the handling waits for
// the rest instead of ordering the beginning.
TEST_F(HandleGdtFile, FreshFileThatEndsTooSoonIsReadOnceItStaysUnchanged) {
  const std::string whole = master_data_file("4711\xA4");
  const std::size_t half = whole.find("3101") - 3;
  const auto path = write(whole.substr(0, half));
  LogCapture capture(LevelFilter::Info);
  std::thread writer([&] {
    std::this_thread::sleep_for(500ms);
    std::ofstream(path, std::ios::binary | std::ios::app) << whole.substr(half);
  });
  EXPECT_EQ(handle(path), Outcome::Finished);
  writer.join();
  EXPECT_THAT(orders_, ElementsAre(kMasterDataPatient));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(capture.messages(), Contains("GDT file Some(" + debug_form(path.string()) +
                                           ") ends too soon: read again once it stays unchanged"));
  EXPECT_THAT(capture.messages(), Not(Contains(::testing::StartsWith("Could not load"))));

  // Complete as it stands, only without its end line: ordered after the wait.
  orders_.clear();
  const auto unended = write(gdt_line("8000", "6301") + gdt_line("3000", "1"));
  EXPECT_EQ(handle(unended), Outcome::Finished);
  EXPECT_EQ(orders_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(unended));
}

// A file watched on a clock of the test's own: each sleep moves the clock on by the time slept,
// and a writer appends its next part every `every` sleeps, setting the file's time `behind`
// the local clock after each append, as a file server whose clock is behind does.
struct AppendingWriter {
  std::vector<std::string> parts;
  std::chrono::seconds behind{0};
  std::size_t every = 5;
  std::chrono::steady_clock::time_point clock{};
  std::size_t sleeps = 0;
  std::size_t appended = 0;

  static void set_time_behind(const std::filesystem::path& path, std::chrono::seconds behind) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - behind);
  }

  WatchFileAt watch() {
    return [this](const std::filesystem::path& path) {
      return WatchFile{[path] { return identify_file(path); }, [this] { return clock; },
                       [this, path](std::chrono::milliseconds wait) {
                         clock += wait;
                         if (++sleeps % every != 0 || appended == parts.size()) return;
                         std::ofstream(path, std::ios::binary | std::ios::app) << parts[appended++];
                         set_time_behind(path, behind);
                       }};
    };
  }
};

// Whether the writer is still at it is told by watching the file, never by its time: a file
// server's clock may be far behind this machine's (or ahead of it).
TEST_F(HandleGdtFile, FileThatEndsTooSoonIsWaitedForWhateverItsTime) {
  const std::string whole = master_data_file("4711\xA4");
  const std::size_t first = whole.find("3101") - 3;
  const std::size_t second = whole.find("3110") - 3;
  for (const auto behind : {0s, 60s, -60s, 3600s}) {
    LogCapture capture(LevelFilter::Info);
    orders_.clear();
    const auto path = write(whole.substr(0, first));
    AppendingWriter writer{{whole.substr(first, second - first), whole.substr(second)}, behind};
    writer.set_time_behind(path, behind);
    const HandledGdtFile handled = handle_gdt_file(
        path, std::nullopt, std::nullopt,
        [this](PatientData patient, const OrderPlace&) {
          orders_.push_back(std::move(patient));
          return Outcome::Finished;
        },
        {}, {}, writer.watch());
    EXPECT_EQ(handled.outcome, Outcome::Finished) << behind.count();
    EXPECT_EQ(writer.appended, 2u) << behind.count();
    EXPECT_THAT(orders_, ElementsAre(kMasterDataPatient)) << behind.count();
    EXPECT_FALSE(std::filesystem::exists(path)) << behind.count();
    EXPECT_THAT(capture.messages(), Not(Contains(::testing::StartsWith("Could not load"))))
        << behind.count();
  }
}

// What the handling of a file logs is the same whatever the file's time: a look at whether a
// file is unfinished logs nothing of its own, and every file that looks unfinished is watched.
TEST_F(HandleGdtFile, RecordsDoNotDependOnTheFileTime) {
  std::string bad_first_line = master_data_file("1");
  bad_first_line.replace(0, 3, "099");
  const std::string bad_last_line =
      master_data_file("1") + gdt_line("3000", "x").replace(0, 3, "099");
  const std::string unended = gdt_line("8000", "6301") + gdt_line("3000", "1");
  struct Case {
    std::string bytes;
    std::size_t bad_length_records;  // one for each of the two readings, or none
  };
  const Case cases[] = {
      {bad_first_line, 2},
      {bad_last_line, 2},
      {unended, 0},
      {master_data_file("1"), 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::vector<std::string>> logged;  // each record as its level and message
    for (const auto behind : {0s, 60s, 3600s}) {
      LogCapture capture(LevelFilter::Debug);
      const auto path = write(cases[i].bytes);
      AppendingWriter writer{{}, behind};
      writer.set_time_behind(path, behind);
      handle_gdt_file(
          path, std::nullopt, std::nullopt,
          [](PatientData, const OrderPlace&) { return Outcome::Finished; }, {}, {}, writer.watch());
      std::vector<std::string> records;
      for (const auto& record : capture.records()) {
        records.push_back(fmt::format("{} {}", static_cast<int>(record.level), record.message));
      }
      logged.push_back(std::move(records));
      std::filesystem::remove(path);
    }
    const auto bad_length = std::count_if(logged[0].begin(), logged[0].end(), [](const auto& r) {
      return r.find(" invalid line length: ") != std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(bad_length), cases[i].bad_length_records) << "case " << i;
    EXPECT_EQ(logged[1], logged[0]) << "case " << i;
    EXPECT_EQ(logged[2], logged[0]) << "case " << i;
  }
}

TEST_F(HandleGdtFile, AbandonedOrderLeavesTheFile) {
  // Retrying is safe only while no sample was issued for any order of the file.
  struct Case {
    Outcome first;
    Outcome second;
    std::size_t orders;
    Outcome outcome;
  };
  const Case cases[] = {
      {Outcome::Kept, Outcome::Finished, 1, Outcome::Kept},
      {Outcome::Retry, Outcome::Finished, 1, Outcome::Retry},
      {Outcome::Resume, Outcome::Finished, 1, Outcome::Resume},
      {Outcome::Uncertain, Outcome::Finished, 1, Outcome::Uncertain},
      {Outcome::Refused, Outcome::Finished, 1, Outcome::Refused},
      // The first patient's order is done and journaled by whoever completes orders: the
      // second one's outcome is the file's.
      {Outcome::Finished, Outcome::Retry, 2, Outcome::Retry},
      {Outcome::Finished, Outcome::Resume, 2, Outcome::Resume},
      {Outcome::Finished, Outcome::Kept, 2, Outcome::Kept},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LogCapture capture(LevelFilter::Info);
    orders_.clear();
    const auto path = write(master_data_file("1") + master_data_file("2"));
    const auto handled = handle_gdt_file(
        path, std::nullopt, std::nullopt, [&](PatientData patient, const OrderPlace&) {
          orders_.push_back(std::move(patient));
          return orders_.size() == 1 ? cases[i].first : cases[i].second;
        });
    EXPECT_EQ(handled.outcome, cases[i].outcome) << "case " << i;
    EXPECT_EQ(orders_.size(), cases[i].orders) << "case " << i;
    EXPECT_TRUE(std::filesystem::exists(path)) << "case " << i;
    // The file stays as the claim read it.
    EXPECT_EQ(handled.left, identify_file(path)) << "case " << i;
    EXPECT_THAT(capture.messages(), Not(Contains("end of handling"))) << "case " << i;
  }
  // The flat reading gives one order, whose outcome is the file's.
  outcome_ = Outcome::Retry;
  EXPECT_EQ(handle(write(master_data_file("1", true))), Outcome::Retry);
}

// How another program puts something new at a GDT file's path. Nothing is thrown: a system
// may refuse.
using Replace = void (*)(const std::filesystem::path&);

// Whether `replace`, done while the file at `path` is claimed, leaves another file there that
// stays once the claim is let go. POSIX systems let every replacement through. Windows,
// where the volume does not delete and rename with POSIX semantics, refuses to rename onto
// a file that is open and keeps a deleted file's name until its last handle is closed (Wine
// even lets a writer refill the deleted file, which then goes with that handle): there the
// practice software cannot replace a file while it is being handled.
bool replacement_outlives_the_claim(const std::filesystem::path& path, Replace replace) {
  std::ofstream(path, std::ios::binary) << "probe";
  std::optional<FileIdentity> replaced;
  if (auto held = ClaimedFile::claim(path)) {
    replace(path);
    replaced = identify_file(path);
    if (replaced == (*held)->identity()) replaced.reset();
  }
  const bool outlives = replaced && identify_file(path) == replaced;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  return outlives;
}

TEST_F(HandleGdtFile, FileReplacedWhileItsOrderRunsIsKept) {
  // The practice software reuses one name: a file that took the path during the order, or
  // this one written anew, is another order and must not be deleted unread.
  struct Case {
    const char* name;
    Replace replace;
    bool takes_the_path;  // another file takes the path while this one is open
  };
  const Case cases[] = {
      {"new file",
       [](const std::filesystem::path& path) {
         std::error_code ignored;
         std::filesystem::remove(path, ignored);
         std::ofstream(path, std::ios::binary) << master_data_file("2");
       },
       true},
      {"renamed over",
       [](const std::filesystem::path& path) {
         const auto other = path.parent_path() / "other.tmp";
         std::ofstream(other, std::ios::binary) << master_data_file("2");
         std::error_code refused;
         std::filesystem::rename(other, path, refused);
         if (refused) std::filesystem::remove(other, refused);
       },
       true},
      {"rewritten in place",
       [](const std::filesystem::path& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << master_data_file("22");
       },
       false},
      {"directory",
       [](const std::filesystem::path& path) {
         std::error_code ignored;
         std::filesystem::remove(path, ignored);
         std::filesystem::create_directories(path / "keep", ignored);
       },
       true},
  };
  for (const auto& [name, replace, takes_the_path] : cases) {
    if (takes_the_path && !replacement_outlives_the_claim(dir_ / "probe.gdt", replace)) {
      std::cout << "Case \"" << name << "\" not run: no other file can take the path of an "
                << "open file here\n";
      continue;
    }
    LogCapture capture(LevelFilter::Warn);
    const auto path = write(master_data_file("1"), std::string(name) + ".gdt");
    const auto handled =
        handle_gdt_file(path, std::nullopt, std::nullopt, [&](PatientData, const OrderPlace&) {
          replace(path);
          return Outcome::Finished;
        });
    EXPECT_EQ(handled.outcome, Outcome::Finished) << name;
    EXPECT_TRUE(std::filesystem::exists(path)) << name;
    // What the deletion found there instead.
    ASSERT_TRUE(handled.left) << name;
    EXPECT_EQ(handled.left, identify_file(path)) << name;
    EXPECT_THAT(capture.messages(),
                ElementsAre("GDT file Some(" + debug_form(path.string()) +
                            ") was replaced while it was handled: the new file is kept for its "
                            "own handling"))
        << name;
  }
}

TEST_F(HandleGdtFile, FileThatIsNotTheAnnouncedOneIsSkipped) {
  const auto path = write(master_data_file("1"));
  const auto seen = identify_file(path);
  ASSERT_TRUE(seen);
  // The event saw an earlier file under this name: the newer one has an event of its own.
  FileIdentity earlier = *seen;
  earlier.number += 1;
  EXPECT_EQ(handle(path, earlier), Outcome::Skipped);
  EXPECT_TRUE(orders_.empty());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(left_, seen);
  // The file the event saw is handled, also when it was written again since (its writer is
  // done): it is read as it is now.
  FileIdentity before_rewrite = *seen;
  before_rewrite.size -= 1;
  EXPECT_EQ(handle(path, before_rewrite), Outcome::Finished);
  EXPECT_EQ(orders_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The start-up scan, or an event of a file that is being written again, finds a writer at
// work: the file is left to the event its writer's close brings.
TEST_F(HandleGdtFile, FileStillOpenForWritingIsLeftToItsWriter) {
  const auto path = write(master_data_file("1"));
  {
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    EXPECT_EQ(handle(path), Outcome::Writing);
    EXPECT_TRUE(orders_.empty());
    EXPECT_EQ(left_, std::nullopt);  // not looked at: its writer's close brings it up
  }
  EXPECT_EQ(handle(path), Outcome::Finished);
  EXPECT_EQ(orders_.size(), 1u);
}

// A file no practice writes, perhaps a disk error's or an attacker's: it is not read into
// memory, stays where it is, and the next file is handled as usual.
TEST_F(HandleGdtFile, OversizedFileIsNotReadAndStays) {
  LogCapture capture(LevelFilter::Info);
  const auto path = dir_ / "huge.gdt";
  {
    std::ofstream out(path, std::ios::binary);
    out << master_data_file("1");
  }
  std::filesystem::resize_file(path, 16 * 1024 * 1024 + 1);
  EXPECT_EQ(handle(path), Outcome::Finished);
  EXPECT_TRUE(orders_.empty());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(left_, identify_file(path));
  EXPECT_THAT(capture.messages(),
              ElementsAre(trying(path), "GDT file Some(" + debug_form(path.string()) +
                                            ") has 16777217 bytes, more than the 16777216 a "
                                            "GDT file may have: not read"));
  ASSERT_EQ(unreadable_.size(), 1u);
  EXPECT_EQ(debug_form(unreadable_[0]), "IoError(Kind(FileTooLarge))");
  // Exactly the bound is still read (and its zero bytes are no field line).
  std::filesystem::resize_file(path, 16 * 1024 * 1024);
  capture.clear();
  handle(path);
  EXPECT_THAT(capture.messages(), Contains("Failed to load GDT file: InvalidGdtFile"));
}

TEST_F(HandleGdtFile, FileClaimedByAnotherInstanceIsLeftToIt) {
  LogCapture capture(LevelFilter::Info);
  const auto path = write(master_data_file("1"));
  auto other = ClaimedFile::claim(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(handle(path), Outcome::Busy);
  EXPECT_TRUE(orders_.empty());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_THAT(capture.messages(),
              ElementsAre(trying(path), "GDT file Some(" + debug_form(path.string()) +
                                            ") is being handled by another running instance: "
                                            "left to it"));
  other->reset();
  EXPECT_EQ(handle(path), Outcome::Finished);
  EXPECT_EQ(orders_.size(), 1u);
}

TEST_F(HandleGdtFile, FileGoneBeforeDeletionIsAFailedDeletion) {
  // A file that another program deleted or moved away during the order was not removed by
  // the handling either.
  const std::pair<const char*, Replace> cases[] = {
      {"deleted",
       [](const std::filesystem::path& path) {
         std::error_code ignored;
         std::filesystem::remove(path, ignored);
       }},
      {"moved away",
       [](const std::filesystem::path& path) {
         std::error_code ignored;
         std::filesystem::rename(path, path.parent_path() / "moved.away", ignored);
       }},
  };
  for (const auto& [name, make_gone] : cases) {
    const auto path = write(master_data_file("1"), std::string(name) + ".gdt");
    {
      // Windows keeps the name of a deleted file until its last handle is closed (on volumes
      // without POSIX semantics); it cannot be opened meanwhile, so it counts as gone. Wine
      // does not show the pending deletion: there the file looks unchanged.
      auto held = ClaimedFile::claim(path);
      ASSERT_TRUE(held) << name;
      make_gone(path);
      if (identify_file(path)) {
        std::cout << "Case \"" << name << "\" not run: the path still names the open file "
                  << "here\n";
        continue;
      }
    }
    write(master_data_file("1"), std::string(name) + ".gdt");
    LogCapture capture(LevelFilter::Info);
    const auto handled =
        handle_gdt_file(path, std::nullopt, std::nullopt, [&](PatientData, const OrderPlace&) {
          make_gone(path);
          return Outcome::Finished;
        });
    EXPECT_EQ(handled.left, std::nullopt) << name;
    const auto messages = capture.messages();
    ASSERT_GE(messages.size(), 2u) << name;
    EXPECT_THAT(messages[messages.size() - 2],
                ::testing::MatchesRegex("Failed to remove GDT file: Os \\{ code: 2, kind: "
                                        "NotFound, message: \".+\" \\}"))
        << name;
    EXPECT_EQ(messages.back(), "end of handling") << name;
  }
}

TEST_F(HandleGdtFile, DelayIsFollowedBySleepingEnded) {
  const auto path = write("");
  {
    LogCapture capture(LevelFilter::Debug);
    set_delay(0);
    handle(path);
    EXPECT_THAT(capture.messages(), ElementsAre(trying(path), "sleeping ended", "end of handling"));
  }
  {
    LogCapture capture(LevelFilter::Debug);
    set_delay(std::nullopt);
    handle(path);
    EXPECT_THAT(capture.messages(), Not(Contains("sleeping ended")));
  }
}

TEST_F(HandleGdtFile, PathIsShownInDebugForm) {
  LogCapture capture(LevelFilter::Info);
  handle(dir_ / "a \"b\"\\c.gdt");
  // A name that is no text: bytes that are not UTF-8, or where paths are UTF-16, a lone
  // surrogate.
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    handle(dir_ / "\xFF.gdt");
  } else {
    handle(dir_ / L"\xD800.gdt");
  }
  std::string dir_text;
  for (const char c : dir_.string()) {
    dir_text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  const std::string separator = std::filesystem::path::preferred_separator == '/' ? "/" : "\\\\";
  const auto messages = capture.messages();
  EXPECT_THAT(messages, Contains("Trying to read Some(\"" + dir_text + separator +
                                 "a \\\"b\\\"\\\\c.gdt\")"));
  EXPECT_THAT(messages, Contains("Trying to read None"));
}

}  // namespace
}  // namespace viduvorori
