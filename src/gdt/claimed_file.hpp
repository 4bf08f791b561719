#pragma once
// A GDT file held by its handling (claimed_file_<os>.cpp): opened once, locked against other
// running instances of the program, read from that one open handle, and deleted only while
// its path still names the file that was read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/system_error.hpp"

namespace viduvorori {

// Which file a path named at one moment, and its state then: the file system's identity of
// the file (device and inode on POSIX systems, volume serial number and file index on
// Windows) with its size and modification time. A file rewritten in place keeps its device
// and number but not its size and time; a file that took the path of another has another
// number.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the file system's own units (ns since 1970, FILETIME ticks)

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

  // The same file, whatever has been written to it since.
  bool same_file(const FileIdentity& other) const {
    return device == other.device && number == other.number;
  }
};

// The identity of the file the path names now, following a symbolic link; nullopt when it
// cannot be read (the file is gone, say).
std::optional<FileIdentity> identify_file(const std::filesystem::path& path);

// When the file was last written, by the system's clock (claimed_file_<os>.cpp).
std::chrono::system_clock::time_point modified_at(const FileIdentity& identity);

// Whether another program has the file at `path` open for writing, as far as the system can
// tell (claimed_file_<os>.cpp); false where it cannot (the file is gone, a network file
// system). The watchers hold a file's events while this holds.
bool has_writer(const std::filesystem::path& path);

// Why a file could not be claimed.
struct ClaimError {
  enum class Kind {
    Locked,      // another running instance holds it: that instance handles it
    Writing,     // a writer still has it open: its close brings it up again
    Io,          // it cannot be opened (gone, no access, ...)
    NotRegular,  // a pipe, a socket, a device (also behind a symbolic link): never read
  };
  Kind kind;
  std::optional<IoError> io;  // for Io
};

// What the deletion after a handling found.
enum class RemoveOutcome {
  Removed,   // the path named the file that was read; it is gone now
  Replaced,  // the path names another file, or this one changed since it was read: kept
  Gone,      // nothing is at the path any more
};
struct Removal {
  RemoveOutcome outcome;
  std::optional<FileIdentity> found = {};  // for Replaced: what the path names
};

// A GDT file opened and locked for the whole of its handling. The lock is the operating
// system's advisory lock for whole files (flock on Linux, LockFileEx on Windows), which every
// instance of this program takes: a second instance finds the file locked and leaves it to
// the first. Releasing the object releases the lock.
class ClaimedFile {
 public:
  // Opens and locks the file at `path` without waiting: neither for a lock nor for the writer
  // of a pipe (an entry that is not a regular file is refused before anything is read). A file that
  // was deleted or replaced between the opening and the lock (another instance handled it
  // meanwhile) is opened again, so the claim always holds the file the path names.
  static std::expected<std::unique_ptr<ClaimedFile>, ClaimError> claim(
      const std::filesystem::path& path);

  virtual ~ClaimedFile() = default;

  // The identity of the open file at the moment of the claim, read once then; the steps of a
  // handling that need it take it from here.
  virtual const FileIdentity& identity() const = 0;

  // The whole content, read through the open handle. Reading more than `limit` bytes fails
  // with FileTooLarge.
  virtual std::expected<std::string, IoError> read_all(std::uint64_t limit) = 0;

  // Deletes the file, but only while its path still names the file that was claimed and
  // read, unchanged. Looks at the path once, and compares what it finds with the identity of
  // the claim.
  virtual std::expected<Removal, IoError> remove_if_unchanged() = 0;
};

// Reads a whole file of about `expected_size` bytes through `read_at`, which reads into the
// buffer from an offset and gives the count read (0 at the end). More than `limit` bytes fail
// with FileTooLarge. The one read loop of every system's claimed file.
using ReadAt =
    std::function<std::expected<std::size_t, IoError>(char*, std::size_t, std::uint64_t)>;
std::expected<std::string, IoError> read_bounded(std::uint64_t expected_size, std::uint64_t limit,
                                                 const ReadAt& read_at);

}  // namespace viduvorori
