/*
 * POSIX forms of the check's file helpers, built directly on open and stat.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check/check_files.hpp"

namespace viduvorori {

std::expected<void, IoError> create_probe_file(const std::filesystem::path& path) {
  // O_EXCL turns an existing name into an error; the 0600 mode is still reduced by the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  close(fd);
  return {};
}

bool others_can_read(const std::filesystem::path& path) {
  struct stat status {};
  // A failed stat counts as not readable.
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
}

}  // namespace viduvorori
