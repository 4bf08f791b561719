/*
 * Windows file places. A directory is opened for its attributes alone, and its final, normalized
 * path is read from the handle. That path is reduced from its long form to the drive-letter or
 * server form and lower-cased, so every spelling and letter case of one directory compares equal.
 * Names are lower-cased the same way. A volume is named by its serial number, read through the
 * same kind of handle.
 */
#include <fmt/format.h>
#include <windows.h>

#include <string>

#include "support/file_place.hpp"
#include "support/scoped_handle_windows.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {
namespace {

// The directory opened for its attributes alone; backup semantics admit a directory.
ScopedFileHandle open_directory(const std::filesystem::path& directory) {
  // Sharing read, write and delete keeps this open from being refused because others hold the
  // directory, and keeps it from shutting them out.
  return ScopedFileHandle(CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Letter case does not tell names apart on Windows' file systems.
std::wstring lower_case(std::wstring text) {
  // Lowers in place by the system's rules, the same rules for both resolved_directory and
  // folded_name, so the two results compare alike.
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

}  // namespace

std::expected<std::filesystem::path, IoError> resolved_directory(
    const std::filesystem::path& directory) {
  const ScopedFileHandle handle = open_directory(directory);
  if (!handle.is_valid()) return std::unexpected(IoError::last_os_error());
  // The buffer starts at MAX_PATH characters; a longer path takes a second call.
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                                   static_cast<DWORD>(final_path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::unexpected(IoError::last_os_error());
    // When the buffer was big enough, the call returns the length without the null, which is below
    // the buffer size. Otherwise it returns the size needed. Example: buffer 260, path of 300
    // characters: the call returns 301, the buffer becomes 301, and the second call returns 300,
    // which ends the loop.
    if (length < final_path.size()) {
      final_path.resize(length);
      break;
    }
    final_path.resize(length);  // the size needed, with its terminating null
  }
  // The "\\?\C:\..." form is turned into "C:\..." before lower-casing.
  return std::filesystem::path(lower_case(to_wide(plain_windows_path(from_wide(final_path)))));
}

std::filesystem::path folded_name(const std::filesystem::path& name) {
  return std::filesystem::path(lower_case(name.native()));
}

std::expected<std::string, IoError> volume_of(const std::filesystem::path& directory) {
  const ScopedFileHandle handle = open_directory(directory);
  if (!handle.is_valid()) return std::unexpected(IoError::last_os_error());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    return std::unexpected(IoError::last_os_error());
  }
  // Zero-padded to eight hex digits: serial 0x1a2b gives "00001a2b".
  return fmt::format("{:08x}", static_cast<unsigned>(information.dwVolumeSerialNumber));
}

}  // namespace viduvorori
