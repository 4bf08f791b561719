// Lock files on Windows: LockFileEx on one byte far beyond any content, so that the content
// stays readable to others while the lock is held.

#include <windows.h>

#include <utility>

#include "support/instance_lock.hpp"
#include "support/own_file_windows.hpp"
#include "support/scoped_handle_windows.hpp"
#include "support/write_all.hpp"

namespace viduvorori {
namespace {

constexpr DWORD kLockOffsetLow = 0;
constexpr DWORD kLockOffsetHigh = 0xFFFF'FFFF;
constexpr DWORD kLongestText = 256;

class WindowsLockFile final : public LockFile {
 public:
  explicit WindowsLockFile(ScopedFileHandle file) : file_(std::move(file)) {}

  std::expected<bool, IoError> try_lock() override {
    if (locked_) return true;
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &at)) {
      locked_ = true;
      return true;
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
    return std::unexpected(IoError::last_os_error());
  }

  std::expected<void, IoError> write_text(std::string_view text) override {
    if (!::SetFilePointerEx(file_.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file_.get())) {
      return std::unexpected(IoError::last_os_error());
    }
    return write_all(file_, text);
  }

  std::expected<std::string, IoError> read_text() override {
    std::string text(kLongestText, '\0');
    OVERLAPPED at{};  // from the start, whatever the file pointer
    DWORD read = 0;
    if (!::ReadFile(file_.get(), text.data(), kLongestText, &read, &at) &&
        ::GetLastError() != ERROR_HANDLE_EOF) {
      return std::unexpected(IoError::last_os_error());
    }
    text.resize(read);
    return text;
  }

 private:
  ScopedFileHandle file_;
  bool locked_ = false;  // a second LockFileEx of the same range by one handle would fail
};

}  // namespace

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

std::expected<std::unique_ptr<LockFile>, IoError> LockFile::open(const std::filesystem::path& path,
                                                                 ForeignEntry foreign) {
  auto file = open_own_file(path, GENERIC_READ | GENERIC_WRITE, foreign);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<WindowsLockFile>(std::move(*file));
}

}  // namespace viduvorori
