#pragma once
// Opening a file of the program's own (a lock file, the log) in a directory that others may
// be able to write into: never through a reparse point (a symbolic link, a junction), and
// never a device or a pipe.

#include <windows.h>

#include <expected>
#include <filesystem>

#include "support/own_file.hpp"
#include "support/scoped_handle_windows.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// Opens the regular file at `path` with `access` (GENERIC_WRITE, say), creating it when it is
// missing, shared for reading, writing and deleting. Its content is left as it is. A reparse
// point or a device in its place is refused (InvalidInput) or, as `foreign` says, removed as
// the entry it is (a link, never what it leads to) and a new file made in its place; a
// directory is never removed.
std::expected<ScopedFileHandle, IoError> open_own_file(const std::filesystem::path& path,
                                                       DWORD access, ForeignEntry foreign);

}  // namespace viduvorori
