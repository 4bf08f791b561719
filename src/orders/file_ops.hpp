#pragma once
// The file operations of the order output that std::filesystem does not do as needed
// (file_ops_<os>.cpp): a modification time over the whole range the file system can hold,
// a removal that never takes a directory with it, and writing a label file with the
// system's error for each step.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
// (and its directory flushed, so that the name survives a power loss too). The file is opened
// as `read_own_file` opens it: a symbolic link (a reparse point) is not followed, and anything
// but a regular file (a directory, a pipe, a device) is refused without waiting on it.
std::expected<void, IoError> append_durably(const std::string& path_text, std::string_view bytes);

// Reads the program's own file at `path_text` (its journal, say), at most `limit` bytes: the
// name itself is opened, never a symbolic link's target (on Windows a reparse point is
// refused), and only a regular file is read (a pipe in its place is refused at once, never
// waited on). nullopt when nothing is at the path; any other failure is an error (a link
// FilesystemLoop, a directory IsADirectory, another kind of file InvalidInput, more than `limit`
// bytes FileTooLarge).
std::expected<std::optional<std::string>, IoError> read_own_file(const std::string& path_text,
                                                                 std::uint64_t limit);

}  // namespace viduvorori
