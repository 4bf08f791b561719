/*
 * Opens a log file on Windows and writes byte strings to it through a file handle that the object
 * owns.
 */
#include <windows.h>

#include <utility>

#include "cli/log_file.hpp"
#include "support/scoped_handle_windows.hpp"

namespace viduvorori {
namespace {

class WindowsLogFile final : public LogFile {
 public:
  explicit WindowsLogFile(ScopedFileHandle handle) : handle_(std::move(handle)) {}

  void write(std::string_view bytes) noexcept override {
    while (!bytes.empty()) {
      // WriteFile takes a DWORD length, so a large buffer is written in pieces of at most
      // 0x40000000 bytes. A failed call or a zero-byte write stops the loop silently.
      const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return;
      bytes.remove_prefix(written);
    }
  }

 private:
  ScopedFileHandle handle_;
};

}  // namespace

// CREATE_ALWAYS creates the file or truncates an existing one. On failure, the OS error is
// returned.
std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // Other processes may read, write, rename or delete the file while it is open.
  ScopedFileHandle handle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return std::unexpected(IoError::last_os_error());
  return std::make_unique<WindowsLogFile>(std::move(handle));
}

}  // namespace viduvorori
