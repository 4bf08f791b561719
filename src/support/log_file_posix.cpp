#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "support/log_file.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {

std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // The log names patients: readable by its owner alone.
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return std::make_unique<OwnedLogFile<ScopedFd>>(std::move(fd));
}

}  // namespace viduvorori
