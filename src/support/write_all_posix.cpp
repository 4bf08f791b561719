/*
 * Writes a whole buffer to a POSIX descriptor, calling write again on whatever a partial write
 * left over until nothing remains.
 */
#include <unistd.h>

#include <cerrno>

#include "support/scoped_fd_posix.hpp"
#include "support/write_all.hpp"

namespace viduvorori {

std::expected<void, IoError> write_all(const ScopedFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    // A signal came before any byte was written, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(IoError::last_os_error());
    if (written == 0) {
      return std::unexpected(
          IoError::with_message(ErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace viduvorori
