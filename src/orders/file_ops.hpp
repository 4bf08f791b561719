#pragma once
// The file operations of the order output that std::filesystem does not do as needed
// (file_ops_<os>.cpp): a modification time over the whole range the file system can hold,
// a removal that never takes a directory with it, and writing a label file with the
// system's error for each step.

#include <expected>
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
  Create,  // the file could not be created or emptied
  Write,   // the bytes could not be written
};

struct WriteFileError {
  WriteStep step;
  IoError error;
};

// Creates the file at `path_text` (or empties an existing one) and writes all of `bytes`.
// While it is open, other processes may read, write and delete it.
std::expected<void, WriteFileError> write_file(const std::string& path_text,
                                               std::string_view bytes);

}  // namespace viduvorori
