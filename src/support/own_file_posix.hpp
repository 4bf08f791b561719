#pragma once
// Opening a file of the program's own (a lock file, the log) in a directory that others may
// be able to write into: never through a symbolic link, never so that the open waits for a
// FIFO's writer, and never another user's file.

#include <expected>
#include <filesystem>

#include "support/own_file.hpp"
#include "support/scoped_fd_posix.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// Opens the regular file at `path` with `access` (O_RDWR or O_WRONLY), creating it when it
// is missing; either way it ends up 0600 whatever the umask. Its content is left as it is.
// A foreign entry is refused (PermissionDenied for another user's file, the system's error
// for a link, InvalidInput for other kinds) or replaced, as `foreign` says; a directory is
// never removed.
std::expected<ScopedFd, IoError> open_own_file(const std::filesystem::path& path, int access,
                                               ForeignEntry foreign);

}  // namespace viduvorori
