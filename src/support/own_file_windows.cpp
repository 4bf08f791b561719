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

// Removes the entry at `path` as what it is: a link itself, never what it leads to.
std::expected<void, IoError> remove_entry(const std::filesystem::path& path) {
  const ScopedFileHandle entry(::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry) return std::unexpected(IoError::last_os_error());
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

std::expected<ScopedFileHandle, IoError> open_own_file(const std::filesystem::path& path,
                                                       DWORD access, ForeignEntry foreign) {
  DWORD disposition = OPEN_ALWAYS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The reparse point itself is opened, never what it leads to. No DELETE access: every
    // reader would have to share deletion then.
    ScopedFileHandle file(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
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
    file.reset();
    if (auto removed = remove_entry(path); !removed) return std::unexpected(removed.error());
    disposition = CREATE_NEW;
  }
  return std::unexpected(IoError::from_kind(ErrorKind::AlreadyExists));
}

}  // namespace viduvorori
