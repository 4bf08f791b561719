/*
 * Carries out the file operations on Windows through wide-character Win32 calls, converting each
 * UTF-8 path with to_wide. write_file creates a hidden temporary with CREATE_NEW, writes and
 * flushes it, and moves it over the target only after its handle is closed. append_durably and
 * read_own_file open the name itself and pass it through only_regular before any byte moves.
 */
#include <windows.h>

#include <utility>

#include "orders/file_ops.hpp"
#include "support/scoped_handle_windows.hpp"
#include "support/wide_text_windows.hpp"
#include "support/write_all.hpp"

namespace viduvorori {
namespace {

// 100-ns intervals from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::int64_t kUnixEpochInTicks = 116'444'736'000'000'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Refuses what is open unless it is a file on a disk that is no reparse point (a symbolic
// link, a junction).
std::expected<void, IoError> only_regular(const ScopedFileHandle& file) {
  // A pipe or a character device reports a type other than FILE_TYPE_DISK and is refused before
  // its attributes are queried.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::with_message(ErrorKind::InvalidInput, "not a regular file"));
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) {
    return std::unexpected(IoError::last_os_error());
  }
  // The reparse check comes before the directory check, so a junction is reported as
  // FilesystemLoop rather than IsADirectory.
  if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(
        IoError::with_message(ErrorKind::FilesystemLoop, "a symbolic link or reparse point"));
  }
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(IoError::from_kind(ErrorKind::IsADirectory));
  }
  return {};
}

constexpr int kCreateAttempts = 8;

}  // namespace

std::expected<UtcInstant, IoError> modification_time(const std::string& path_text) {
  // Opening the file (rather than asking for the attributes of the name) follows a
  // symbolic link to its target; backup semantics admit a directory.
  const ScopedFileHandle file(CreateFileW(to_wide(path_text).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
  if (!file.is_valid()) return std::unexpected(IoError::last_os_error());
  FILETIME written{};
  if (!GetFileTime(file.get(), nullptr, nullptr, &written)) {
    return std::unexpected(IoError::last_os_error());
  }
  // The two 32-bit halves form a single count of 100-ns ticks since 1601.
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  const std::int64_t since_epoch = ticks - kUnixEpochInTicks;
  // Seconds rounded down, also before 1970.
  std::int64_t seconds = since_epoch / kTicksPerSecond;
  std::int64_t rest = since_epoch % kTicksPerSecond;
  // Division truncates toward zero, so before 1970 the remainder is negative. For example, -1 tick
  // gives seconds 0 and rest -1, which is corrected to seconds -1 and rest 9,999,999, that is
  // 999,999,900 ns.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return UtcInstant{seconds, static_cast<std::int32_t>(rest * 100)};
}

std::expected<void, IoError> remove_file(const std::string& path_text) {
  // DeleteFileW refuses a directory (ERROR_ACCESS_DENIED) and removes a link, not its target.
  if (!DeleteFileW(to_wide(path_text).c_str())) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, WriteFileError> write_file(const std::string& path_text,
                                               std::string_view bytes) {
  std::wstring temporary;
  {
    ScopedFileHandle file;
    // CREATE_NEW never opens an existing name, and a reparse point is not followed: another
    // unpredictable name is tried instead.
    for (int attempt = 0; attempt < kCreateAttempts && !file.is_valid(); ++attempt) {
      temporary = to_wide(temporary_path(path_text, unpredictable_name_part()));
      // DELETE access lets fail mark the file for deletion through this same handle.
      // FILE_FLAG_OPEN_REPARSE_POINT keeps a reparse point from being followed.
      file.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
      // Only a name that already exists leads to another try; any other failure ends the loop and
      // is reported as Create.
      if (!file.is_valid() && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!file.is_valid()) {
      return std::unexpected(WriteFileError{WriteStep::Create, IoError::last_os_error()});
    }
    const auto fail = [&](IoError error) {
      FILE_DISPOSITION_INFO dispose{TRUE};
      // The delete disposition removes the temporary when the handle closes at the end of the
      // block, so a failed write leaves nothing behind.
      SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose);
      return std::unexpected(WriteFileError{WriteStep::Write, std::move(error)});
    };
    if (auto written = write_all(file, bytes); !written) return fail(std::move(written.error()));
    if (!FlushFileBuffers(file.get())) return fail(IoError::last_os_error());
  }
  // The handle was closed when the block ended. MOVEFILE_WRITE_THROUGH returns only once the move
  // has reached the disk, and REPLACE_EXISTING lets the file take the place of an existing target.
  if (!MoveFileExW(temporary.c_str(), to_wide(path_text).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const IoError error = IoError::last_os_error();
    DeleteFileW(temporary.c_str());
    return std::unexpected(WriteFileError{WriteStep::Replace, error});
  }
  return {};
}

std::expected<void, IoError> append_durably(const std::string& path_text, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write goes to the end. The name itself is opened, never the
  // target of a link.
  const ScopedFileHandle file(
      CreateFileW(to_wide(path_text).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) return std::unexpected(IoError::last_os_error());
  // OPEN_ALWAYS creates a missing file, so this check covers whatever the name held. Anything that
  // is not a plain disk file is refused before writing.
  if (auto regular = only_regular(file); !regular) return regular;
  if (auto written = write_all(file, bytes); !written) return std::unexpected(written.error());
  if (!FlushFileBuffers(file.get())) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<std::optional<std::string>, IoError> read_own_file(const std::string& path_text,
                                                                 std::uint64_t limit) {
  const ScopedFileHandle file(
      CreateFileW(to_wide(path_text).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) {
    // Only ERROR_FILE_NOT_FOUND counts as missing; any other failure, such as a missing parent
    // directory, is returned as an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return std::unexpected(IoError::last_os_error());
  }
  if (auto regular = only_regular(file); !regular) return std::unexpected(regular.error());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (got == 0) return bytes;
    // The limit is checked before the chunk is appended. A file exactly at the limit is read in
    // full, and one byte more fails with FileTooLarge.
    if (bytes.size() + got > limit) {
      return std::unexpected(IoError::from_kind(ErrorKind::FileTooLarge));
    }
    bytes.append(buffer, got);
  }
}

}  // namespace viduvorori
