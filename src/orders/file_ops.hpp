#pragma once
// The two file operations of the PDF retention that std::filesystem does not do as needed
// (file_ops_<os>.cpp): a modification time over the whole range the file system can hold,
// and a removal that never takes a directory with it.

#include <expected>
#include <string>

#include "orders/utc_time.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// The last modification time of the file at `path_text` (UTF-8), following a symbolic link.
std::expected<UtcInstant, IoError> modification_time(const std::string& path_text);

// Removes the file (or symbolic link) at `path_text`. A directory, even an empty one, is not
// removed: that is an error (IsADirectory on Linux).
std::expected<void, IoError> remove_file(const std::string& path_text);

}  // namespace viduvorori
