#pragma once
// What the watcher contract (dir_watcher_contract_test.cpp) needs to know of the watcher it
// runs against: the few things in which the systems differ. Each system's test file
// (dir_watcher_linux_test.cpp, dir_watcher_windows_test.cpp) defines them, beside the cases that
// are that system's alone.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/system_error.hpp"
#include "watch/dir_watcher.hpp"

namespace viduvorori::testing::contract {

// The debug forms of what the watcher reports of a file that one writer created, wrote and
// closed, once the writer is done (repeats left out). The first is the file's creation.
std::vector<std::string> new_file_report(const std::filesystem::path& file);

// The debug forms of what the watcher reports of an existing file that one writer wrote anew,
// once the writer is done.
std::vector<std::string> rewrite_report(const std::filesystem::path& file);

// The debug forms of what a rename of `from` to `to` within the directory gives, trackers
// numbered 1, 2, ... in the order they first appear.
std::vector<std::string> rename_report(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// The same of a file moved in from outside as `inside`, then out again.
std::vector<std::string> move_in_and_out_report(const std::filesystem::path& inside);

// Whether `event` tells that `file`, written after other changes, was reported: everything
// those changes caused has come before it, and nothing of `file` follows but repeats.
bool reports_new_file(const Event& event, const std::filesystem::path& file);

// How many events a new file written by one writer gives; nullopt where that is the system's
// timing.
std::optional<std::size_t> events_per_new_file();

// The debug form of the creation of the subdirectory `folder`.
std::string folder_created(const std::filesystem::path& folder);
// The debug form of a change of the subdirectory itself when something in it changes; nullopt
// where nothing is reported then.
std::optional<std::string> folder_changed(const std::filesystem::path& folder);

// Makes the system's notification overflow in the watched directory `dir`: more changes than
// the system keeps, while the watcher waits for room in its full channel.
void overflow_notification(const std::filesystem::path& dir);

// The system's error code for a directory to watch that is missing, or whose parent is.
int missing_directory_code(bool parent_missing);

// Whether the system watches a file given as the directory (inotify does: it reports the
// file's own changes).
bool watches_a_file();

// The kind of the error for a directory to watch whose path leads through a file; nullopt
// where the system's code for it is not fixed.
std::optional<ErrorKind> path_through_a_file_kind();

}  // namespace viduvorori::testing::contract
