/*
 * Keeps, per path, the time of the next attempt and the wait that led to it, plus the paths parked
 * until the next start and the paths found open for writing. Scheduling, putting back and taking
 * due entries move a path in and out of the waiting map; parking or forgetting a path clears it
 * from the other sets. Most changes to the waiting map fire the change callback.
 */
#include "app/retry_schedule.hpp"

#include <algorithm>

namespace viduvorori {

std::chrono::seconds RetrySchedule::schedule(const std::filesystem::path& path,
                                             std::optional<std::chrono::seconds> after_wait,
                                             Clock::time_point now) {
  // With a first wait of 60 s: not a retry gives 60; after 60 the wait is 120; after 480 it is
  // 960, cut to 900. The max keeps a short earlier wait, such as 5 s, from bringing the next one
  // below 60.
  const std::chrono::seconds wait =
      after_wait ? std::min(kLongestWait, std::max(first_wait_, *after_wait * 2)) : first_wait_;
  waiting_[path] = Entry{now + wait, wait};
  kept_.erase(path);
  notify();
  // The file was handled, so it no longer counts as found open for writing.
  being_written_.erase(path);
  return wait;
}

void RetrySchedule::look_again(const std::filesystem::path& path, std::chrono::seconds wait,
                               Clock::time_point now) {
  waiting_[path] = Entry{now + wait, wait};
  kept_.erase(path);
}

void RetrySchedule::put_back(const Due& due, Clock::time_point now) {
  // The wait is kept rather than doubled, but the due time counts from now.
  waiting_[due.path] = Entry{now + due.waited, due.waited};
  notify();
}

std::vector<std::filesystem::path> RetrySchedule::paths() const {
  // A set merges both maps and drops duplicates, so the result is sorted by path.
  std::set<std::filesystem::path> all;
  for (const auto& [path, entry] : waiting_) all.insert(path);
  for (const auto& [path, identity] : kept_) all.insert(path);
  return {all.begin(), all.end()};
}

void RetrySchedule::forget(const std::filesystem::path& path) {
  const bool was_waiting = waiting_.erase(path) > 0;
  kept_.erase(path);
  if (was_waiting) notify();
  being_written_.erase(path);
}

void RetrySchedule::keep_until_restart(const std::filesystem::path& path,
                                       const std::optional<FileIdentity>& identity) {
  const bool was_waiting = waiting_.erase(path) > 0;
  being_written_.erase(path);
  kept_[path] = identity;
  if (was_waiting) notify();
}

bool RetrySchedule::kept(const std::filesystem::path& path,
                         const std::optional<FileIdentity>& now) const {
  const auto found = kept_.find(path);
  // A path kept without an identity never matches, even when `now` is nullopt.
  return found != kept_.end() && found->second && found->second == now;
}

std::optional<RetrySchedule::Clock::time_point> RetrySchedule::next_due() const {
  std::optional<Clock::time_point> first;
  // The map is ordered by path, not by time, so every entry is looked at.
  for (const auto& [path, entry] : waiting_) {
    if (!first || entry.due < *first) first = entry.due;
  }
  return first;
}

std::vector<RetrySchedule::Due> RetrySchedule::take_due(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, Due>> due;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.due <= now) {
      due.push_back({it->second.due, Due{it->first, it->second.wait}});
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  // The stable sort orders by due time; entries due at the same time stay in path order.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Due> paths;
  for (auto& [time, entry] : due) paths.push_back(std::move(entry));
  if (!paths.empty()) notify();
  return paths;
}

}  // namespace viduvorori
