#pragma once
// When the GDT files whose orders got no sample number are tried again while monitoring.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "gdt/claimed_file.hpp"

namespace viduvorori {

// The files waiting for another attempt, each with its own time: first after a minute, then
// after twice the last wait each time, at most every 15 minutes. Empty, it asks for no
// wake-up at all. It also knows the files that wait for the next start of the program (an
// order abandoned after the lab service issued its sample), so that nothing takes them up
// again before. Used by the main task alone.
class RetrySchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstWait{60};
  static constexpr std::chrono::seconds kLongestWait{15 * 60};

  // `first_wait`: the wait before the first retry (a test build's may be shorter).
  explicit RetrySchedule(std::chrono::seconds first_wait = kFirstWait) : first_wait_(first_wait) {}

  struct Due {
    std::filesystem::path path;
    std::chrono::seconds waited;
  };

  // Schedules `path` for another attempt: `after_wait` is the wait that preceded the attempt
  // that just failed (nullopt: it was not a retry), and the next wait doubles it. Replaces
  // what was scheduled for the path. Returns the new wait.
  std::chrono::seconds schedule(const std::filesystem::path& path,
                                std::optional<std::chrono::seconds> after_wait,
                                Clock::time_point now);

  // Schedules a look at `path` after `wait`, outside the doubling of the retries: for a file that
  // was not handled at all (its writer or another instance had it). Replaces what was
  // scheduled for the path.
  void look_again(const std::filesystem::path& path, std::chrono::seconds wait,
                  Clock::time_point now);

  // Notes that a writer still had the file at `path` open when it was to be handled: the
  // close of a writer (see is_being_written) brings it up again.
  void note_being_written(const std::filesystem::path& path) { being_written_.insert(path); }

  // Whether `path` was found open for writing and has not been handled since.
  bool is_being_written(const std::filesystem::path& path) const {
    return being_written_.contains(path);
  }

  // Puts a file taken by take_due back on the schedule, with the wait it had: it could not be
  // tried now (its directory could not be seen).
  void put_back(const Due& due, Clock::time_point now);

  // The paths of every file that waits: for another attempt, or for the next start.
  std::vector<std::filesystem::path> paths() const;

  // Forgets the path: its file was handled, or it is no longer to be tried.
  void forget(const std::filesystem::path& path);

  // Notes that the file at `path`, as `identity` gives it, waits for the next start; it is
  // not tried again.
  void keep_until_restart(const std::filesystem::path& path,
                          const std::optional<FileIdentity>& identity);

  // Whether `path` waits for another attempt.
  bool scheduled(const std::filesystem::path& path) const { return waiting_.contains(path); }

  // Whether a file waits for the next start under `path`, whatever the path names now.
  bool keeps(const std::filesystem::path& path) const {
    const auto found = kept_.find(path);
    return found != kept_.end() && found->second.has_value();
  }

  // Whether `path` still names the unchanged file that waits for the next start; a file
  // written anew or put in its place is a new order.
  bool kept(const std::filesystem::path& path, const std::optional<FileIdentity>& now) const;

  // The earliest time an attempt is due; nullopt when nothing waits.
  std::optional<Clock::time_point> next_due() const;

  // Takes the files whose time has come out of the schedule, earliest first.
  std::vector<Due> take_due(Clock::time_point now);

  bool empty() const { return waiting_.empty(); }
  // How many files wait for another attempt.
  std::size_t size() const { return waiting_.size(); }

  // Called after every change of the files waiting for another attempt (the tray shows them).
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  void notify() const {
    if (changed_) changed_();
  }

  struct Entry {
    Clock::time_point due;
    std::chrono::seconds wait;
  };
  std::chrono::seconds first_wait_;
  std::map<std::filesystem::path, Entry> waiting_;
  std::map<std::filesystem::path, std::optional<FileIdentity>> kept_;
  std::function<void()> changed_;
  std::set<std::filesystem::path> being_written_;
};

}  // namespace viduvorori
