#include <windows.h>

#include "cli/log_file.hpp"

namespace viduvorori {
namespace {

class WindowsLogFile final : public LogFile {
 public:
  explicit WindowsLogFile(HANDLE handle) : handle_(handle) {}
  ~WindowsLogFile() override { CloseHandle(handle_); }
  WindowsLogFile(const WindowsLogFile&) = delete;
  WindowsLogFile& operator=(const WindowsLogFile&) = delete;

  void write(std::string_view bytes) noexcept override {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr) || written == 0) return;
      bytes.remove_prefix(written);
    }
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // Other processes may read, write, rename or delete the file while it is open.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  return std::make_unique<WindowsLogFile>(handle);
}

}  // namespace viduvorori
