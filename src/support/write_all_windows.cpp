/*
 * Writes a whole buffer to a Windows file handle, calling WriteFile again on the rest after each
 * partial write.
 */
#include <windows.h>

#include <algorithm>

#include "support/scoped_handle_windows.hpp"
#include "support/write_all.hpp"

namespace viduvorori {

std::expected<void, IoError> write_all(const ScopedFileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile's count is a DWORD, so at most 1 GiB goes per call: a 3 GiB buffer takes at least
    // three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) {
      return std::unexpected(
          IoError::with_message(ErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace viduvorori
