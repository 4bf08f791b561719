#pragma once
// The locks that keep one instance of the program on a directory: a lock file there, held for
// the program's life, with a note of what its holder does (instance_lock_<os>.cpp opens it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/own_file.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// What the holder of an instance lock does: monitor its GDT directory, or handle what is
// there once and end.
enum class InstanceKind { Monitor, Once };

// An open lock file: a regular file, created for its owner alone, never opened through a
// symbolic link or so that the open could block (a FIFO). The lock is the system's advisory
// lock (flock on POSIX systems, LockFileEx on a byte range beyond any content on Windows):
// it belongs to this open file, so two LockFiles of one path exclude each other even in one
// process, and it goes with the file's closing or the process's end. Its content stays
// readable to others while it is held.
class LockFile {
 public:
  virtual ~LockFile() = default;

  // Takes the lock without waiting: true when taken (or held already by this file), false
  // when another open file holds it.
  virtual std::expected<bool, IoError> try_lock() = 0;
  // Replaces the file's content with `text`.
  virtual std::expected<void, IoError> write_text(std::string_view text) = 0;
  // The file's content, at most its first 256 bytes.
  virtual std::expected<std::string, IoError> read_text() = 0;

  // Opens the lock file at `path`, creating it (for its owner alone) when it is missing.
  static std::expected<std::unique_ptr<LockFile>, IoError> open(const std::filesystem::path& path,
                                                                ForeignEntry foreign);
};

// The operating system's identifier of this process.
std::uint64_t current_process_id();

// The note a holder writes into its lock file: "monitor 4711\n" or "once 4711\n".
std::string holder_note(InstanceKind kind, std::uint64_t process_id);

// What a holder's note says.
struct HolderNote {
  InstanceKind kind;
  std::uint64_t process_id;
  friend bool operator==(const HolderNote&, const HolderNote&) = default;
};

// Reads a holder's note: nothing for a note not written yet, half written, or not understood.
std::optional<HolderNote> read_holder_note(std::string_view note);

// A lock file whose lock this process holds, with its note written. Destroying it empties the
// note and releases the lock.
class HeldInstanceLock {
 public:
  explicit HeldInstanceLock(std::unique_ptr<LockFile> file) : file_(std::move(file)) {}
  HeldInstanceLock(HeldInstanceLock&&) noexcept = default;
  HeldInstanceLock& operator=(HeldInstanceLock&&) noexcept = default;
  ~HeldInstanceLock();

 private:
  std::unique_ptr<LockFile> file_;
};

// Another instance monitors the directory, as its note says.
struct HeldByMonitor {
  std::uint64_t process_id;
};

// Takes `file`'s lock for an instance of `kind` and writes the note. While another instance
// holds it and its note does not say it monitors (a one-shot run, or a note not written yet),
// looks again every `interval` until it is released. HeldByMonitor when the holder monitors,
// at the first look or a later one.
std::expected<HeldInstanceLock, std::variant<HeldByMonitor, IoError>> take_instance_lock(
    std::unique_ptr<LockFile> file, InstanceKind kind,
    std::chrono::milliseconds interval = std::chrono::milliseconds(150));

}  // namespace viduvorori
