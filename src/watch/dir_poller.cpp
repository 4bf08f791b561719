/*
 * Keeps a ListingDiff on a timer. start builds it from a first listing and schedules the next one.
 * list lists the directory again and turns each settled name into a Create(File) event under it,
 * and until_due says how long to wait. While stopped, list and the notes do nothing.
 */
#include "watch/dir_poller.hpp"

#include <algorithm>
#include <utility>

namespace viduvorori {

DirectoryPoller::DirectoryPoller(std::filesystem::path directory,
                                 std::chrono::milliseconds interval)
    : directory_(std::move(directory)), interval_(interval) {}

void DirectoryPoller::start() {
  const auto files = list_files(directory_);
  // A failed first listing starts from nothing, and failed_ keeps that failure unreported until a
  // listing works.
  diff_.emplace(files ? *files : std::vector<ListedFile>{});
  failed_ = !files;
  next_ = Clock::now() + interval_;
}

void DirectoryPoller::note_reported(const std::filesystem::path& name) {
  if (diff_) diff_->note_reported(name);
}

void DirectoryPoller::note_gone(const std::filesystem::path& name) {
  if (diff_) diff_->note_gone(name);
}

void DirectoryPoller::list(std::vector<WatchResult>& out) {
  if (!diff_) return;
  next_ = Clock::now() + interval_;
  auto files = list_files(directory_);
  if (!files) {
    // Reported once until a listing works again (a server that went away, say).
    if (!failed_) out.emplace_back(WatcherError{files.error(), {directory_}});
    failed_ = true;
    return;
  }
  failed_ = false;
  for (auto& name : diff_->take(*files)) {
    out.emplace_back(Event{.kind = CreateKind::File, .paths = {directory_ / name}});
  }
}

std::optional<std::chrono::milliseconds> DirectoryPoller::until_due() const {
  if (!diff_) return std::nullopt;
  // Rounded up, so 0.4 ms left reads as 1 ms, not 0; a time already past gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace viduvorori
