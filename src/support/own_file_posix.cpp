#include "support/own_file_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace viduvorori {
namespace {

// Why the open entry is not the program's own; nothing when it is.
std::optional<IoError> foreign_entry(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return IoError::last_os_error();
  if (!S_ISREG(status.st_mode)) {
    return IoError::with_message(ErrorKind::InvalidInput, "not a regular file");
  }
  if (status.st_uid != ::geteuid()) {
    return IoError::with_message(ErrorKind::PermissionDenied, "a file of another user");
  }
  return std::nullopt;
}

// A link (ELOOP), a directory (EISDIR), a socket (ENXIO), another user's file (EACCES).
bool names_foreign_entry(int error) {
  return error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES;
}

}  // namespace

std::expected<ScopedFd, IoError> open_own_file(const std::filesystem::path& path, int access,
                                               ForeignEntry foreign) {
  // O_NONBLOCK: opening a FIFO would wait for its other end otherwise.
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int exclusive = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ScopedFd fd(::open(path.c_str(), access | kFlags | exclusive, 0600));
    if (fd) {
      const auto foreign_reason = foreign_entry(fd.get());
      if (!foreign_reason) {
        if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(IoError::last_os_error());
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
          return std::unexpected(IoError::last_os_error());
        }
        return fd;
      }
      if (foreign == ForeignEntry::Refuse) return std::unexpected(*foreign_reason);
    } else {
      const int error = errno;
      if (error == EEXIST) {
        // Something took the place meanwhile: looked at anew.
        exclusive = 0;
        continue;
      }
      if (foreign == ForeignEntry::Refuse || !names_foreign_entry(error)) {
        return std::unexpected(IoError::from_os(error));
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::last_os_error());
    }
    exclusive = O_EXCL;
  }
  return std::unexpected(IoError::from_kind(ErrorKind::AlreadyExists));
}

}  // namespace viduvorori
