#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "orders/file_ops.hpp"
#include "support/scoped_fd_posix.hpp"
#include "support/write_all.hpp"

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
  const auto fail = [&](IoError error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFileError{WriteStep::Write, std::move(error)});
  };
  if (auto written = write_all(fd, bytes); !written) return fail(std::move(written.error()));
  if (::fsync(fd.get()) != 0) return fail(IoError::last_os_error());
  if (!fd.close()) return fail(IoError::last_os_error());
  if (::rename(temporary.c_str(), path_text.c_str()) != 0) {
    const IoError error = IoError::last_os_error();
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFileError{WriteStep::Replace, error});
  }
  return {};
}

}  // namespace viduvorori
