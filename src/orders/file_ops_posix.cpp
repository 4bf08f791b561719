#include <sys/stat.h>
#include <unistd.h>

#include "orders/file_ops.hpp"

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

}  // namespace viduvorori
