#pragma once
// The directory watcher: the operating system's change notification for one directory,
// not recursive, reported through a channel of capacity 10.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gdt/claimed_file.hpp"
#include "support/channel.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// What the watchers report, by the names of the debug form. Linux reports Create(File),
// Create(Folder), Modify(Data(Any)), Modify(Metadata(Any)), Access(Close(Write)),
// Modify(Name(From)), Modify(Name(To)), Modify(Name(Both)), Modify(Name(Any)), Remove(File),
// Remove(Folder) and Remove(Any); Windows Create(Any), Modify(Any), Modify(Data(Any)),
// Modify(Name(From)), Modify(Name(To)) and Remove(Any); both Create(File) for a file that a
// listing found, and Other with the flag Rescan.
enum class CreateKind { Any, File, Folder };
enum class RemoveKind { Any, File, Folder };
enum class RenameMode { Any, To, From, Both };
struct ModifyKind {
  // Data and Metadata are written with their sub-kind Any: Modify(Data(Any)).
  enum class Type { Any, Data, Metadata, Name } type = Type::Any;
  RenameMode rename = RenameMode::Any;  // for Name
  friend bool operator==(const ModifyKind&, const ModifyKind&) = default;
};
// Access(Close(Write)): a writer closed the file.
struct CloseWriteKind {
  friend bool operator==(const CloseWriteKind&, const CloseWriteKind&) = default;
};
// Other: what changed is not known.
struct OtherKind {
  friend bool operator==(const OtherKind&, const OtherKind&) = default;
};
using EventKind = std::variant<CreateKind, ModifyKind, RemoveKind, CloseWriteKind, OtherKind>;

struct Event {
  EventKind kind;
  std::vector<std::filesystem::path> paths = {};
  // Links the two halves of one rename (Linux).
  std::optional<std::uint64_t> tracker = {};
  // The flag Rescan: what changed was not seen, the directory is to be looked at again.
  bool rescan = false;
  // The file the first path named when the watcher handed the event over (after its writer
  // was done), so that a handling can tell it from a newer file that took the path since.
  // Absent when the entry was gone by then, or is not a regular file. Not part of the debug
  // form.
  std::optional<FileIdentity> identity = {};
};

struct WatcherError {
  // The directory's watch was lost and registered again at once: what happened in between
  // was not seen.
  struct WatchNotFound {};
  // The system's limit of watches is reached.
  struct MaxFilesWatch {};
  std::variant<IoError, WatchNotFound, MaxFilesWatch> kind;
  std::vector<std::filesystem::path> paths;
};

using WatchResult = std::variant<Event, WatcherError>;

// `Event { kind: Create(File), paths: ["/gdt/x.gdt"], attr:tracker: None, attr:flag: None,
// attr:info: None, attr:source: None }`; the attributes info and source are always None.
void append_debug(std::string& out, const Event& event);
// `Error { kind: WatchNotFound, paths: [..] }`.
void append_debug(std::string& out, const WatcherError& error);

// The watcher while it runs. Destroying it stops it: its thread ends; results already in
// the channel stay there until the receiver is released.
class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
};

struct WatcherParts {
  std::unique_ptr<DirWatcher> watcher;
  Receiver<WatchResult> events;
};

// How the watcher keeps watching when the system's notification alone does not.
struct WatcherOptions {
  // How often a directory whose watch was lost (removed, moved away, unmounted, unreadable)
  // is registered again.
  std::chrono::milliseconds reregister_interval{2000};
  // How often a directory on a network file system is listed for files that appeared.
  std::chrono::milliseconds listing_interval{5000};
  // Whether the directory lies on a network file system, whose notification misses what
  // other machines write there (and, on Windows, everything while the connection is down
  // without a word); empty: the file system's type tells (Linux), or the drive's type or a
  // UNC path (Windows).
  std::function<bool(const std::filesystem::path&)> is_remote;
};

// Creates the watcher and registers `directory` (not recursive). From then on every change
// is reported; the watcher's thread waits while the channel holds 10 results.
//
// The watch does not end while the watcher lives. When the directory's watch is lost (the
// directory removed, moved away or unmounted, or the system's notification failed), the
// watcher reports the error, registers the directory again every `reregister_interval`
// and, once that worked, reports an event of kind Other with the flag Rescan and the
// directory as its path: what changed meanwhile was not seen. An overflow of the system's
// notification buffer is reported the same way, with no path. On a network file system the
// directory is also listed every `listing_interval`, and each file that appeared and that
// the notification did not report is reported as created (Create(File)). On Windows a change
// that altered a file's size or write time goes out as Modify(Data(Any)), a change of its
// attributes alone as Modify(Any).
std::expected<WatcherParts, WatcherError> create_watcher(const std::filesystem::path& directory,
                                                         WatcherOptions options = {});

}  // namespace viduvorori
