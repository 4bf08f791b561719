#include <windows.h>

#include <system_error>
#include <utility>

#include "orders/file_ops.hpp"
#include "orders/pdf_directory.hpp"
#include "support/path_text.hpp"
#include "support/scoped_handle_windows.hpp"

namespace viduvorori {
namespace {

// Windows has no descriptor-relative calls here: the directory is held open without the
// right to delete it, so that nobody can rename or replace it while the retention runs, and
// every entry is named by its path below it. Who may change the directory's parent is a
// matter of its access list, which is not looked at.
class WindowsPdfDirectory final : public PdfDirectory {
 public:
  WindowsPdfDirectory(ScopedFileHandle held, std::filesystem::path path)
      : held_(std::move(held)), path_(std::move(path)) {}

  bool others_can_replace() const override { return false; }

  DirectoryNames names() override {
    DirectoryNames result;
    std::error_code error;
    std::filesystem::directory_iterator entries(path_, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      result.names.push_back(entries->path().filename());
    }
    if (error) result.error = IoError::from_error_code(error);
    return result;
  }

  std::expected<UtcInstant, IoError> modification_time(const std::filesystem::path& name) override {
    return viduvorori::modification_time(path_bytes(path_ / name));
  }

  std::expected<EntryType, IoError> type(const std::filesystem::path& name) override {
    const DWORD attributes = GetFileAttributesW((path_ / name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(IoError::last_os_error());
    // A symbolic link or a junction, whatever it points at.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryType::Other;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::Directory;
    return EntryType::Regular;
  }

  std::expected<void, IoError> remove(const std::filesystem::path& name) override {
    return remove_file(path_bytes(path_ / name));
  }

 private:
  ScopedFileHandle held_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<std::unique_ptr<PdfDirectory>, IoError> PdfDirectory::open(
    const std::filesystem::path& path) {
  ScopedFileHandle held(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!held.is_valid()) return std::unexpected(IoError::last_os_error());
  return std::make_unique<WindowsPdfDirectory>(std::move(held), path);
}

}  // namespace viduvorori
