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

enum class AccessMode { Any, Execute, Read, Write, Other };
struct AccessKind {
  enum class Type { Any, Read, Open, Close, Other } type = Type::Any;
  AccessMode mode = AccessMode::Any;  // for Open and Close
  friend bool operator==(const AccessKind&, const AccessKind&) = default;
};
enum class CreateKind { Any, File, Folder, Other };
enum class RemoveKind { Any, File, Folder, Other };
enum class RenameMode { Any, To, From, Both, Other };
enum class DataChange { Any, Size, Content, Other };
enum class MetadataKind { Any, AccessTime, WriteTime, Permissions, Ownership, Extended, Other };
struct ModifyKind {
  enum class Type { Any, Data, Metadata, Name, Other } type = Type::Any;
  DataChange data = DataChange::Any;          // for Data
  MetadataKind metadata = MetadataKind::Any;  // for Metadata
  RenameMode rename = RenameMode::Any;        // for Name
  friend bool operator==(const ModifyKind&, const ModifyKind&) = default;
};
struct AnyKind {
  friend bool operator==(const AnyKind&, const AnyKind&) = default;
};
struct OtherKind {
  friend bool operator==(const OtherKind&, const OtherKind&) = default;
};
using EventKind = std::variant<AnyKind, AccessKind, CreateKind, ModifyKind, RemoveKind, OtherKind>;

enum class EventFlag { Rescan };

struct Event {
  EventKind kind;
  std::vector<std::filesystem::path> paths;
  std::optional<std::uint64_t> tracker;
  std::optional<EventFlag> flag;
  std::optional<std::string> info;
  std::optional<std::string> source;
  // The file the first path named when the watcher handed the event over (after its writer
  // was done), so that a handling can tell it from a newer file that took the path since.
  // Absent when the entry was gone by then, or is not a regular file. Not part of the debug
  // form.
  std::optional<FileIdentity> identity;
};

struct WatcherError {
  struct Generic {
    std::string text;
  };
  struct PathNotFound {};
  struct WatchNotFound {};
  struct InvalidConfig {};
  struct MaxFilesWatch {};
  std::variant<Generic, IoError, PathNotFound, WatchNotFound, InvalidConfig, MaxFilesWatch> kind;
  std::vector<std::filesystem::path> paths;
};

using WatchResult = std::variant<Event, WatcherError>;

// `Event { kind: Create(File), paths: ["/gdt/x.gdt"], attr:tracker: None, .. }`.
void append_debug(std::string& out, const Event& event);
// `Error { kind: PathNotFound, paths: [..] }`.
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
