#pragma once
// The file operations of the order output that std::filesystem does not do as needed
// (file_ops_<os>.cpp): a modification time over the whole range the file system can hold,
// a removal that never takes a directory with it, and writing a label file with the
// system's error for each step.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "orders/utc_time.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// The last modification time of the file at `path_text` (UTF-8), following a symbolic link.
std::expected<UtcInstant, IoError> modification_time(const std::string& path_text);

// Removes the file (or symbolic link) at `path_text`. A directory, even an empty one, is not
// removed: that is an error (IsADirectory on Linux).
std::expected<void, IoError> remove_file(const std::string& path_text);

// Which step of writing a file failed.
enum class WriteStep {
  Create,   // the file could not be created
  Write,    // the bytes could not be written (or flushed to the disk)
  Replace,  // the written file could not take the final name
};

struct WriteFileError {
  WriteStep step;
  IoError error;
};

// Writes all of `bytes` to a new file beside `path_text`, flushes it to the disk and gives it
// that name, replacing a file there: a cut connection, a full disk or a crash never leave a
// truncated file under the final name. The new file is created under an unpredictable name
// that did not exist (`temporary_path` with `unpredictable_name_part`), never through a link
// planted there, readable by its owner alone on POSIX systems (the umask may only narrow
// that). A failure leaves no temporary behind; one left by a crash keeps the target's
// extension (`.<id>.<random>.part.pdf`), so the PDF retention deletes it by its age like any
// label. While it is open, other processes may read, write and delete it.
std::expected<void, WriteFileError> write_file(const std::string& path_text,
                                               std::string_view bytes);

// How many letters and digits `unpredictable_name_part` has: 36^16, some 82 bits.
inline constexpr std::size_t kTemporaryNameLength = 16;

// Lowercase letters and digits from the system's random source, not to be guessed by another
// local user who would plant a file or a link under a temporary name.
std::string unpredictable_name_part();

// The name of a temporary of `path_text`: `dir/.<stem>.<unique>.part<extension>`.
std::string temporary_path(const std::string& path_text, std::string_view unique);

// Appends `bytes` to the file at `path_text` in one write and flushes the file to the disk
// before it returns. A missing file is created, readable by its owner alone on POSIX systems
// (and its directory flushed, so that the name survives a power loss too). Other processes
// may append to the same file meanwhile: each append lands whole at the end.
std::expected<void, IoError> append_durably(const std::string& path_text, std::string_view bytes);

// An exclusive lock on a file, taken by every instance of the program that wants to rewrite
// it; released with the object. It does not keep anybody from reading or appending.
class FileLock {
 public:
  virtual ~FileLock() = default;

  // Takes the lock on the file at `path_text` (created for its owner alone when missing)
  // without waiting; nullptr when another process holds it.
  static std::expected<std::unique_ptr<FileLock>, IoError> try_lock(const std::string& path_text);
};

// The lock as each system holds it: the open file, whose closing releases the lock.
template <class OpenFile>
class HeldFileLock final : public FileLock {
 public:
  explicit HeldFileLock(OpenFile file) : file_(std::move(file)) {}

 private:
  OpenFile file_;
};

}  // namespace viduvorori
