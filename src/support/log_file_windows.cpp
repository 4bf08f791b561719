#include <windows.h>

#include <utility>

#include "support/log_file.hpp"
#include "support/scoped_handle_windows.hpp"

namespace viduvorori {

std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // Other processes may read, write, rename or delete the file while it is open.
  ScopedFileHandle handle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return std::unexpected(IoError::last_os_error());
  return std::make_unique<OwnedLogFile<ScopedFileHandle>>(std::move(handle));
}

}  // namespace viduvorori
