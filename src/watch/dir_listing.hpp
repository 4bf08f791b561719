#pragma once
// Finding the new files of a directory by listing it, for directories whose change
// notification misses changes: on a network file system the notification reports only what
// this machine does there, not what other machines write.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "gdt/claimed_file.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// One entry of a listing: its name in the directory, and the identity of its file (absent
// when it could not be read, the file being gone already, say).
struct ListedFile {
  std::filesystem::path name;
  std::optional<FileIdentity> identity;
};

// What a walk through a directory does after an entry: go on with the next, or stop.
enum class ScanStep { Next, Stop };

// Hands the path of every entry of `directory` that is not a directory (following symbolic
// links) to `visit`, in the order the file system lists them, until `visit` says to stop. The
// first entry that cannot be read ends the walk with its error.
std::expected<void, IoError> for_each_file(
    const std::filesystem::path& directory,
    const std::function<ScanStep(const std::filesystem::path&)>& visit);

// The entries of `directory` that are not directories, in the order the file system lists
// them.
std::expected<std::vector<ListedFile>, IoError> list_files(const std::filesystem::path& directory);

// Tells from one listing to the next which files are new. A file counts as new once two
// listings in a row found it unchanged: a writer on another machine cannot be seen, and a
// file whose size or time still changes is taken to be still written. A file is new once:
// after it is reported (here or by the notification) it is not reported again while the
// name names the same file (device and number); another file under the name, or one found
// after the name was gone, is new. Used by the watcher's thread alone.
class ListingDiff {
 public:
  // Starts from what the directory holds now: none of it is new.
  explicit ListingDiff(const std::vector<ListedFile>& now);

  // The notification reported the file `name` as created or moved in: no listing reports it.
  void note_reported(const std::filesystem::path& name);
  // The notification reported `name` as removed or moved away: a file found there later is new.
  void note_gone(const std::filesystem::path& name);

  // Takes the next listing and returns the names that are new, in the listing's order.
  std::vector<std::filesystem::path> take(const std::vector<ListedFile>& listing);

 private:
  struct Seen {
    std::optional<FileIdentity> identity;
    bool reported = false;
  };
  std::map<std::filesystem::path, Seen> seen_;
};

}  // namespace viduvorori
