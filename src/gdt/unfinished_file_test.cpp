#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gdt/gdt.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;

std::string line(std::string_view identifier, std::string_view content) {
  return std::to_string(content.size() + 1009).substr(1) + std::string(identifier) +
         std::string(content) + "\r\n";
}

// A GDT 3.x master-data file and its line-by-line beginnings.
const std::string kMasterData =
    line("8000", "6301") + line("8145", "Obj_0045") + line("8002", "Obj_0045") +
    line("3000", "4711") + line("3101", "Meier") + line("8003", "Obj_0045") + line("8001", "6301");

// A GDT 2.1-style file whose sentence length (8100) is `declared`.
std::string flat_file(int declared) {
  char length[8];
  std::snprintf(length, sizeof length, "%05d", declared);
  return line("8000", "6301") + line("8100", length) + line("3000", "4711") + line("3101", "Meier");
}

TEST(LooksUnfinished, FilesAndTheirBeginnings) {
  const std::size_t flat_size = flat_file(0).size();
  const struct {
    std::string bytes;
    bool unfinished;
  } cases[] = {
      {kMasterData, false},
      {kMasterData.substr(0, kMasterData.size() - line("8001", "6301").size()), true},  // no 8001
      {line("8000", "6301"), true},
      {line("8000", "6301") + line("8145", "Obj_0045"), true},  // an attribute, then nothing
      {"", false},                                              // nothing written yet reads as
                                                                // an empty, complete file
      {flat_file(static_cast<int>(flat_size)), false},
      {flat_file(static_cast<int>(flat_size) + 1), true},
      {flat_file(0), false},  // the length a practice's software did not fill in
      // One line short, and cut within a line.
      {flat_file(static_cast<int>(flat_size)).substr(0, flat_size - 16), true},
      {flat_file(static_cast<int>(flat_size)).substr(0, flat_size - 3), true},
      // Counted from its own sentence: a second sentence after a first one.
      {kMasterData + flat_file(static_cast<int>(flat_size)), false},
      {kMasterData + flat_file(static_cast<int>(flat_size) + 1), true},
      // Not a length: no number.
      {line("8000", "6301") + line("8100", "lang") + line("3000", "1"), false},
      {"not a GDT file\r\n", false},
      // A wrong line length, before the end and in the last line: the file's fault, not its end.
      {"099" + kMasterData.substr(3), false},
      {line("8000", "6301") + "0993000x\r\n", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Only a look: the reading that follows, if any, logs what is wrong with the file.
    testing::LogCapture capture(LevelFilter::Debug);
    EXPECT_EQ(looks_unfinished(cases[i].bytes), cases[i].unfinished) << "case " << i;
    EXPECT_TRUE(capture.records().empty()) << "case " << i;
  }
}

// A file looked at on a clock of its own: `changes` gives its identity at each look.
struct FakeFile {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::optional<FileIdentity>> changes;
  std::size_t looks = 0;

  WatchFile watch() {
    return WatchFile{[this] { return changes[std::min(looks++, changes.size() - 1)]; },
                     [this] { return now; },
                     [this](std::chrono::milliseconds wait) { now += wait; }};
  }
};

FileIdentity sized(std::uint64_t size) { return FileIdentity{1, 2, size, 3}; }

TEST(WaitUntilUnchanged, EndsOnceTheFileStayedTheSameForTheQuietWhile) {
  const auto start = std::chrono::steady_clock::time_point{};
  const struct {
    std::vector<std::optional<FileIdentity>> changes;
    std::chrono::milliseconds waited;
    std::optional<FileIdentity> seen;
  } cases[] = {
      {{sized(10)}, 2000ms, sized(10)},
      // Grew at the third and fifth look: two seconds from the last change.
      {{sized(10), sized(10), sized(20), sized(20), sized(30)}, 2400ms, sized(30)},
      // Never quiet: the bound ends the wait.
      {[] {
         std::vector<std::optional<FileIdentity>> growing;
         for (std::uint64_t i = 0; i < 400; ++i) growing.push_back(sized(i));
         return growing;
       }(),
       30000ms, sized(300)},
      // Gone: nothing to wait for.
      {{sized(10), std::nullopt}, 100ms, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeFile file{start, cases[i].changes};
    EXPECT_EQ(wait_until_unchanged(file.watch()), cases[i].seen) << "case " << i;
    EXPECT_EQ(file.now - start, cases[i].waited) << "case " << i;
  }
}

// What the caller saw just now is not looked at again: the wait starts from it.
TEST(WaitUntilUnchanged, StartsFromWhatTheCallerSaw) {
  const auto start = std::chrono::steady_clock::time_point{};
  const struct {
    FileIdentity caller_saw;
    std::vector<std::optional<FileIdentity>> changes;
    std::chrono::milliseconds waited;
    std::size_t looks;
  } cases[] = {
      {sized(10), {sized(10)}, 2000ms, 20},
      // Grown since the caller saw it: quiet from the first look on.
      {sized(5), {sized(10)}, 2100ms, 21},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeFile file{start, cases[i].changes};
    EXPECT_EQ(wait_until_unchanged(file.watch(), {}, cases[i].caller_saw), sized(10))
        << "case " << i;
    EXPECT_EQ(file.now - start, cases[i].waited) << "case " << i;
    EXPECT_EQ(file.looks, cases[i].looks) << "case " << i;
  }
}

}  // namespace
}  // namespace viduvorori
