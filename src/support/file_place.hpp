#pragma once
// Where a file lies, told the same way however its directory is spelled (file_place_<os>.cpp):
// through symbolic links, relative to another working directory, and on Windows in any letter
// case or by drive letter or UNC path; and which file system a directory lies on, so that an
// empty mount point is not taken for the share that is mounted on it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/system_error.hpp"

namespace viduvorori {

// The one name of the file at `file`: its directory resolved by the system (every link
// followed, `.` and `..` gone; on Windows the drive-letter or UNC form, lower-cased) joined
// with its own name (on Windows lower-cased). A directory the system cannot resolve (it is
// missing, say) gives the lexical absolute form of the path instead. The file itself need
// not exist.
std::filesystem::path file_place(const std::filesystem::path& file);

// The directory as the system resolves it, in the form `file_place` joins names to; an error
// when it cannot be resolved.
std::expected<std::filesystem::path, IoError> resolved_directory(
    const std::filesystem::path& directory);

// `name` as `file_place` joins it to its directory (on Windows lower-cased).
std::filesystem::path folded_name(const std::filesystem::path& name);

// The identity of the file system the directory lies on, as text (the file system's type and
// id on Linux, the volume serial number on Windows); an error when it cannot be looked at
// (missing, no access).
std::expected<std::string, IoError> volume_of(const std::filesystem::path& directory);

// A path the Windows API gave in its long form, as the staff spell it: `\\?\C:\x` becomes
// `C:\x`, `\\?\UNC\srv\share\x` becomes `\\srv\share\x`; any other text stays as it is.
std::string plain_windows_path(std::string_view long_form);

}  // namespace viduvorori
