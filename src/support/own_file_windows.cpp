#include "support/own_file_windows.hpp"

namespace viduvorori {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the open entry is something else than a plain file on a disk.
std::expected<bool, IoError> is_foreign_entry(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

}  // namespace

std::expected<ScopedFileHandle, IoError> open_own_file(const std::filesystem::path& path,
                                                       DWORD access, ForeignEntry foreign) {
  DWORD disposition = OPEN_ALWAYS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The reparse point itself is opened, never what it leads to.
    ScopedFileHandle file(
        ::CreateFileW(path.c_str(), access | DELETE, kShareAll, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
      if (::GetLastError() == ERROR_FILE_EXISTS) {
        // Something took the place meanwhile: looked at anew.
        disposition = OPEN_ALWAYS;
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    const auto foreign_entry = is_foreign_entry(file.get());
    if (!foreign_entry) return std::unexpected(foreign_entry.error());
    if (!*foreign_entry) return file;
    if (foreign == ForeignEntry::Refuse) {
      return std::unexpected(IoError::with_message(ErrorKind::InvalidInput, "not a regular file"));
    }
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
      return std::unexpected(IoError::last_os_error());
    }
    file.reset();
    disposition = CREATE_NEW;
  }
  return std::unexpected(IoError::from_kind(ErrorKind::AlreadyExists));
}

}  // namespace viduvorori
