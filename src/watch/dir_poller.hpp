#pragma once
// Listing a watched directory now and then, for a directory whose change notification misses
// changes: on a network file system it reports only what this machine does there, not what
// other machines write. Both watchers list such a directory this way.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "watch/dir_listing.hpp"
#include "watch/dir_watcher.hpp"

namespace viduvorori {

// Lists `directory` every `interval` while started, and reports each file that appeared and
// that the notification did not report as created (Create(File)); what counts as new is
// ListingDiff's business. A listing that fails is reported once, as an Io error with the
// directory as its path, until a listing works again. Used by the watcher's thread alone.
class DirectoryPoller {
 public:
  using Clock = std::chrono::steady_clock;

  DirectoryPoller(std::filesystem::path directory, std::chrono::milliseconds interval);

  // Starts listing, or starts again after an overflow or a new registration: the files there
  // now are not new (they are the start-up scan's or the rescan's). The first listing is due
  // one interval later.
  void start();
  // Stops listing until the next start: the directory's watch is lost.
  void stop() { diff_.reset(); }
  bool started() const { return diff_.has_value(); }

  // The notification reported the file `name` as created or moved in: no listing reports it.
  void note_reported(const std::filesystem::path& name);
  // The notification reported `name` as removed or moved away: a file found there later is new.
  void note_gone(const std::filesystem::path& name);

  // Whether a listing is due.
  bool due() const { return diff_ && Clock::now() >= next_; }
  // Lists the directory and adds what it found to `out`.
  void list(std::vector<WatchResult>& out);
  // `list` when a listing is due.
  void list_if_due(std::vector<WatchResult>& out) {
    if (due()) list(out);
  }

  // How long until the next listing is due (zero when it is); nullopt while stopped.
  std::optional<std::chrono::milliseconds> until_due() const;

 private:
  std::filesystem::path directory_;
  std::chrono::milliseconds interval_;
  std::optional<ListingDiff> diff_;  // while started
  bool failed_ = false;              // the last listing failed, and that was reported
  Clock::time_point next_;
};

}  // namespace viduvorori
