#include <windows.h>

#include <utility>

#include "support/log_file.hpp"
#include "support/own_file_windows.hpp"
#include "support/scoped_handle_windows.hpp"

namespace viduvorori {

std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // Other processes may read, write, rename or delete the file while it is open; a link in
  // its place is replaced, never written through.
  auto file = open_own_file(path, GENERIC_WRITE, ForeignEntry::Replace);
  if (!file) return std::unexpected(file.error());
  if (!::SetEndOfFile(file->get())) return std::unexpected(IoError::last_os_error());
  return std::make_unique<OwnedLogFile<ScopedFileHandle>>(std::move(*file));
}

}  // namespace viduvorori
