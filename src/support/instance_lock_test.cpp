/*
 * Tests of instance locks. They cover the parsing of holder notes and check that open lock files
 * exclude each other even in one process. Notes are replaced and stay readable while held.
 * take_instance_lock takes a free lock, ends at a monitoring holder and waits for any other
 * holder. Waiting cases run take_instance_lock on another thread through std::async, and
 * still_waiting and finishes tell whether it is blocked or done.
 */
#include "support/instance_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/testing/temp_dir.hpp"
#include "support/testing/thread_waits.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using testing::thread_waits::finishes;
using testing::thread_waits::still_waiting;

// Each rejected note breaks one rule: no newline, no digits, a non-digit, a sign, a capitalized or
// unknown kind, or 20 digits. Nineteen nines is the longest id accepted.
TEST(HolderNote, ReadsOnlyWholeNotes) {
  struct Case {
    std::string_view note;
    std::optional<HolderNote> expected;
  };
  const Case cases[] = {
      {"monitor 4711\n", HolderNote{InstanceKind::Monitor, 4711}},
      {"once 1\n", HolderNote{InstanceKind::Once, 1}},
      {"once 9999999999999999999\n", HolderNote{InstanceKind::Once, 9999999999999999999u}},
      {"", std::nullopt},
      {"mon", std::nullopt},
      {"monitor 4711", std::nullopt},
      {"monitor \n", std::nullopt},
      {"monitor 47a1\n", std::nullopt},
      {"monitor -1\n", std::nullopt},
      {"Monitor 4711\n", std::nullopt},
      {"watch 4711\n", std::nullopt},
      {"once 99999999999999999999\n", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(read_holder_note(cases[i].note), cases[i].expected) << "case " << i;
  }
  // Round trip: what holder_note writes, read_holder_note reads back.
  for (const auto kind : {InstanceKind::Monitor, InstanceKind::Once}) {
    EXPECT_EQ(read_holder_note(holder_note(kind, 321)), (HolderNote{kind, 321}));
  }
}

class InstanceLockTest : public ::testing::Test {
 protected:
  // Gives null, with a recorded failure, when the file cannot be opened.
  std::unique_ptr<LockFile> open() {
    auto file = LockFile::open(path_, ForeignEntry::Refuse);
    EXPECT_TRUE(file.has_value()) << (file ? "" : debug_text(file.error()));
    return file ? std::move(*file) : nullptr;
  }
  static std::string debug_text(const IoError& error) {
    std::string text;
    append_debug(text, error);
    return text;
  }
  // A fresh directory per test, so no lock file or note carries over.
  testing::TempDir dir_{"instance_lock_test_"};
  const std::filesystem::path path_ = dir_.path() / "korvani.lock";
};

// Each open file has a lock of its own, as two processes have: one process tests both.
TEST_F(InstanceLockTest, OneHolderAtATimeUntilItsFileCloses) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock(), true);
  EXPECT_EQ(first->try_lock(), true);  // taken again by its holder
  EXPECT_EQ(second->try_lock(), false);
  // Closing the first file releases its lock. The second file then takes it, and a file opened
  // after that is shut out.
  first.reset();
  EXPECT_EQ(second->try_lock(), true);
  EXPECT_EQ(open()->try_lock(), false);
}

TEST_F(InstanceLockTest, ContentStaysReadableWhileHeld) {
  auto holder = open();
  ASSERT_EQ(holder->try_lock(), true);
  ASSERT_TRUE(holder->write_text("monitor 12\n").has_value());
  // The shorter second note leaves no trace of the first, which shows that write_text truncates.
  ASSERT_TRUE(holder->write_text("once 3\n").has_value());  // replaces, never appends
  EXPECT_EQ(open()->read_text(), "once 3\n");
}

TEST_F(InstanceLockTest, FreeLockIsTakenAndNoted) {
  auto held = take_instance_lock(open(), InstanceKind::Monitor, 1ms);
  ASSERT_TRUE(held.has_value());
  // Read through a separate open file, as another process would read it.
  EXPECT_EQ(open()->read_text(), holder_note(InstanceKind::Monitor, current_process_id()));
  EXPECT_EQ(open()->try_lock(), false);
}

TEST_F(InstanceLockTest, ReleaseEmptiesTheNote) {
  { auto held = take_instance_lock(open(), InstanceKind::Monitor, 1ms); }
  EXPECT_EQ(open()->read_text(), "");
  EXPECT_TRUE(take_instance_lock(open(), InstanceKind::Once, 1ms).has_value());
}

// A stale note of an earlier monitor that was killed does not keep a later start off.
TEST_F(InstanceLockTest, StaleNoteOfAFreeLockIsOverwritten) {
  // Written without the lock: a killed monitor's leftover note. The lock itself is free, so it is
  // taken at the first try and its note is overwritten.
  ASSERT_TRUE(open()->write_text("monitor 1\n").has_value());
  auto held = take_instance_lock(open(), InstanceKind::Once, 1ms);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(open()->read_text(), holder_note(InstanceKind::Once, current_process_id()));
}

TEST_F(InstanceLockTest, MonitoringHolderEndsTheStartAtOnce) {
  auto holder = open();
  ASSERT_EQ(holder->try_lock(), true);
  ASSERT_TRUE(holder->write_text("monitor 4711\n").has_value());
  // Both kinds end at once on a monitoring holder and report the process id from its note.
  for (const auto kind : {InstanceKind::Monitor, InstanceKind::Once}) {
    auto taken = take_instance_lock(open(), kind, 1ms);
    ASSERT_FALSE(taken.has_value());
    const auto* monitor = std::get_if<HeldByMonitor>(&taken.error());
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->process_id, 4711u);
  }
}

// A one-shot holder, or one whose note is not written yet, is waited for.
TEST_F(InstanceLockTest, OtherHolderIsWaitedForUntilItEnds) {
  // An empty note or a partial one ("mon") reads as nothing, so, like a one-shot holder's note, it
  // makes the waiter look again.
  for (const std::string note : {"once 4711\n", "", "mon"}) {
    auto holder = open();
    ASSERT_EQ(holder->try_lock(), true);
    ASSERT_TRUE(holder->write_text(note).has_value());
    auto waiter = std::async(std::launch::async, [this] {
      return take_instance_lock(open(), InstanceKind::Monitor, 5ms).has_value();
    });
    EXPECT_TRUE(still_waiting(waiter)) << note;
    // Releasing the holder lets the waiter's next look take the lock.
    holder.reset();
    ASSERT_TRUE(finishes(waiter)) << note;
    EXPECT_TRUE(waiter.get()) << note;
  }
}

TEST_F(InstanceLockTest, WaiterEndsWhenTheHolderTurnsOutToMonitor) {
  auto holder = open();
  ASSERT_EQ(holder->try_lock(), true);
  auto waiter = std::async(std::launch::async, [this] {
    auto taken = take_instance_lock(open(), InstanceKind::Once, 5ms);
    return !taken && std::holds_alternative<HeldByMonitor>(taken.error());
  });
  EXPECT_TRUE(still_waiting(waiter));
  // The monitor's note is written after the waiter has begun looking, so it is found on a later
  // look rather than the first.
  ASSERT_TRUE(holder->write_text(holder_note(InstanceKind::Monitor, 5)).has_value());
  ASSERT_TRUE(finishes(waiter));
  EXPECT_TRUE(waiter.get());
}

TEST_F(InstanceLockTest, MissingDirectoryIsNotFound) {
  for (const auto foreign : {ForeignEntry::Refuse, ForeignEntry::Replace}) {
    // A missing parent directory gives NotFound under either policy.
    const auto file = LockFile::open(dir_.path() / "missing" / "korvani.lock", foreign);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ErrorKind::NotFound);
  }
}

TEST_F(InstanceLockTest, DirectoryInItsPlaceIsRefusedAndKept) {
  // A directory at the lock path is refused under both policies; Replace does not remove it.
  std::filesystem::create_directory(path_);
  for (const auto foreign : {ForeignEntry::Refuse, ForeignEntry::Replace}) {
    EXPECT_FALSE(LockFile::open(path_, foreign).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(path_));
  }
}

}  // namespace
}  // namespace viduvorori
