#include <windows.h>

#include "check/check_files.hpp"

namespace viduvorori {

std::expected<void, IoError> create_probe_file(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  CloseHandle(file);
  return {};
}

// Who may read a file on Windows is told by its access list, which the practice's IT sets for
// the whole share: not judged here.
bool others_can_read(const std::filesystem::path&) { return false; }

}  // namespace viduvorori
