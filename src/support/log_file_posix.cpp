#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "support/log_file.hpp"
#include "support/own_file_posix.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {

std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // The log names patients: a file of our own, readable by its owner alone, and never another
  // user's file or one a link leads to.
  auto fd = open_own_file(path, O_WRONLY, ForeignEntry::Replace);
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<OwnedLogFile<ScopedFd>>(std::move(*fd));
}

}  // namespace viduvorori
