#pragma once
// What the check asks of the file system that std::filesystem does not say (check_files_<os>).

#include <expected>
#include <filesystem>

#include "support/system_error.hpp"

namespace viduvorori {

// Creates `path` as a new empty file for its owner alone; fails when it exists.
std::expected<void, IoError> create_probe_file(const std::filesystem::path& path);

// Whether users other than the owner may read `path` (POSIX: the "others" read bit); false
// where the system's rights are not told by mode bits (Windows).
bool others_can_read(const std::filesystem::path& path);

}  // namespace viduvorori
