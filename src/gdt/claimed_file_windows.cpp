// A GDT file claimed by its handling, on Windows: an open handle that shares everything, with
// a byte-range lock (LockFileEx) past the end of any real file.

#include <windows.h>

#include <algorithm>
#include <utility>

#include "gdt/claimed_file.hpp"
#include "support/scoped_handle_windows.hpp"

namespace viduvorori {
namespace {

// A file replaced again and again while it is being claimed is given up after this many
// openings: it is left to the next event or start.
constexpr int kClaimAttempts = 8;

// Every instance locks this one byte. No file reaches it, so the lock never keeps anybody
// from reading or writing the content: it only tells the instances apart.
constexpr DWORD kLockOffsetLow = 0;
constexpr DWORD kLockOffsetHigh = 0xFFFF'FFFF;

// Everybody may go on reading, writing, deleting or renaming the file while it is held: the
// practice software is never refused, and the watcher's test for a writer still works.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Missing from mingw-w64's headers at the Windows version the build targets; Windows 10 and
// later know them.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
  DWORD flags;
};

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      static_cast<std::int64_t>(
                          (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                          info.ftLastWriteTime.dwLowDateTime)};
}

std::optional<FileIdentity> identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return identity_of(info);
}

std::unexpected<ClaimError> io_failure(IoError error) {
  return std::unexpected(ClaimError{ClaimError::Kind::Io, std::move(error)});
}

// True when the file is deleted already and goes as its last handle is closed.
bool delete_pending(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}

// Deletes the file `file` is open on, whatever its path names by now. The name goes at once
// where the volume can (POSIX semantics: NTFS on Windows 10 and later), so that the next file
// under the same name can be written right away; elsewhere (older systems, FAT, network
// shares, Wine) it goes as the last handle to the file is closed.
bool delete_file_of(HANDLE file) {
  const DispositionEx posix{kDispositionDelete | kDispositionPosixSemantics};
  if (::SetFileInformationByHandle(file, kFileDispositionInfoEx, const_cast<DispositionEx*>(&posix),
                                   sizeof posix)) {
    return true;
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &classic, sizeof classic) != 0;
}

class WindowsClaimedFile final : public ClaimedFile {
 public:
  WindowsClaimedFile(std::filesystem::path path, ScopedFileHandle file, FileIdentity identity)
      : path_(std::move(path)), file_(std::move(file)), identity_(identity) {}
  ~WindowsClaimedFile() override {
    // Explicitly: the system releases the locks of a closed handle only some time later.
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(file_.get(), 0, 1, 0, &at);
  }
  WindowsClaimedFile(const WindowsClaimedFile&) = delete;
  WindowsClaimedFile& operator=(const WindowsClaimedFile&) = delete;

  const FileIdentity& identity() const override { return identity_; }

  std::expected<std::string, IoError> read_all(std::uint64_t limit) override {
    return read_bounded(identity_.size, limit,
                        [this](char* into, std::size_t size,
                               std::uint64_t offset) -> std::expected<std::size_t, IoError> {
                          // Read at an offset of its own: what the handle's file pointer says does
                          // not matter.
                          OVERLAPPED at{};
                          at.Offset = static_cast<DWORD>(offset);
                          at.OffsetHigh = static_cast<DWORD>(offset >> 32);
                          const DWORD wanted =
                              static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
                          DWORD got = 0;
                          if (!::ReadFile(file_.get(), into, wanted, &got, &at)) {
                            if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
                            return std::unexpected(IoError::last_os_error());
                          }
                          return got;
                        });
  }

  std::expected<Removal, IoError> remove_if_unchanged() override {
    // The path must still name exactly what was read. The open handle keeps the claimed file,
    // and so its index on the volume, alive: a path that names that index, unchanged, names
    // the claimed file.
    const auto now = identify_file(path_);
    if (!now) return Removal{RemoveOutcome::Gone};
    if (*now != identity_) return Removal{RemoveOutcome::Replaced, now};
    // Deleted through a second handle to the same file, not by its name: exactly the file
    // that was read goes. The claim itself holds no right to delete, which would keep
    // writers that do not share deletion (the C runtime's fopen among them) out of the file
    // for the whole handling.
    const ScopedFileHandle deleting(::ReOpenFile(file_.get(), DELETE, kShareAll, 0));
    if (!deleting.is_valid()) return std::unexpected(IoError::last_os_error());
    if (!delete_file_of(deleting.get())) return std::unexpected(IoError::last_os_error());
    return Removal{RemoveOutcome::Removed};
  }

 private:
  std::filesystem::path path_;
  ScopedFileHandle file_;
  FileIdentity identity_;
};

}  // namespace

// True while another handle may write to the file: opening it for reading while not letting
// others write fails with a sharing violation then, whatever sharing the writer allowed.
// Our handle lives only for the moment of the test.
bool has_writer(const std::filesystem::path& path) {
  const ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) return false;
  const DWORD code = ::GetLastError();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

std::chrono::system_clock::time_point modified_at(const FileIdentity& identity) {
  // FILETIME counts 100 ns ticks since 1601.
  constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Ticks(identity.modified - kTicksTo1970)));
}

std::optional<FileIdentity> identify_file(const std::filesystem::path& path) {
  // Attributes only: that takes part in no sharing, so it disturbs no writer. Opening (rather
  // than asking about the name) follows a symbolic link; backup semantics admit a directory.
  const ScopedFileHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.is_valid()) return std::nullopt;
  return identity_of(file.get());
}

std::expected<std::unique_ptr<ClaimedFile>, ClaimError> ClaimedFile::claim(
    const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) return io_failure(IoError::last_os_error());
    // A device (CON.gdt names the console on older systems) or a pipe is no GDT file.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
      return std::unexpected(ClaimError{ClaimError::Kind::NotRegular, std::nullopt});
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
      if (::GetLastError() == ERROR_LOCK_VIOLATION) {
        return std::unexpected(ClaimError{ClaimError::Kind::Locked, std::nullopt});
      }
      return io_failure(IoError::last_os_error());
    }
    const auto held = identity_of(file.get());
    if (!held) {
      const IoError error = IoError::last_os_error();
      ::UnlockFileEx(file.get(), 0, 1, 0, &at);
      return io_failure(error);
    }
    // Whoever held the lock before may have deleted or replaced the file meanwhile: the
    // claim is only good while the path still names the locked file.
    const auto now = identify_file(path);
    if (now && now->device == held->device && now->number == held->number &&
        !delete_pending(file.get())) {
      if (has_writer(path)) {
        ::UnlockFileEx(file.get(), 0, 1, 0, &at);
        return std::unexpected(ClaimError{ClaimError::Kind::Writing, std::nullopt});
      }
      return std::make_unique<WindowsClaimedFile>(path, std::move(file), *held);
    }
    ::UnlockFileEx(file.get(), 0, 1, 0, &at);
    if (!now) return io_failure(IoError::from_os(ERROR_FILE_NOT_FOUND));
    if (attempt + 1 == kClaimAttempts) {
      return std::unexpected(ClaimError{ClaimError::Kind::Locked, std::nullopt});
    }
  }
}

}  // namespace viduvorori
