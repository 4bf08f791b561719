#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orders/file_ops.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {

// UTF-8 text is the native form of a path here.
std::expected<UtcInstant, IoError> modification_time(const std::string& path_text) {
  struct stat status {};
  if (::stat(path_text.c_str(), &status) != 0) return std::unexpected(IoError::last_os_error());
  return UtcInstant{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                    static_cast<std::int32_t>(status.st_mtim.tv_nsec)};
}

std::expected<void, IoError> remove_file(const std::string& path_text) {
  if (::unlink(path_text.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, WriteFileError> write_file(const std::string& path_text,
                                               std::string_view bytes) {
  const std::string temporary = temporary_path(path_text);
  ScopedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(WriteFileError{WriteStep::Create, IoError::last_os_error()});
  const auto fail = [&](WriteStep step) {
    const IoError error = IoError::last_os_error();
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFileError{step, error});
  };
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(WriteStep::Write);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return fail(WriteStep::Write);
  if (!fd.close()) return fail(WriteStep::Write);
  if (::rename(temporary.c_str(), path_text.c_str()) != 0) {
    const IoError error = IoError::last_os_error();
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFileError{WriteStep::Replace, error});
  }
  return {};
}

}  // namespace viduvorori
