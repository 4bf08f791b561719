/*
 * Linux form of PdfDirectory. `open` resolves the path, opens its parent by path, reads the
 * parent's mode bits to set `others_can_replace`, and then opens the directory relative to that
 * parent descriptor. Listing, stat calls and unlinking all go relative to the one held descriptor
 * `fd_`, so each name is looked up inside the directory that was opened. `names` lists through a
 * second descriptor so that closing the stream leaves `fd_` open.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "orders/pdf_directory.hpp"
#include "support/scoped_fd_posix.hpp"
#include "support/scoped_generic.hpp"

namespace viduvorori {
namespace {

// Lets ScopedGeneric own a DIR*: null stands for no stream, and closing goes through closedir.
struct DirStreamTraits {
  static DIR* invalid() noexcept { return nullptr; }
  static bool close(DIR* stream) noexcept { return ::closedir(stream) == 0; }
};
using DirStream = ScopedGeneric<DIR*, DirStreamTraits>;

class PosixPdfDirectory final : public PdfDirectory {
 public:
  PosixPdfDirectory(ScopedFd fd, bool others_can_replace)
      : fd_(std::move(fd)), others_can_replace_(others_can_replace) {}

  bool others_can_replace() const override { return others_can_replace_; }

  // A failure before listing gives no names and the error; a readdir failure keeps the names
  // gathered so far next to the error.
  DirectoryNames names() override {
    DirectoryNames result;
    // The stream takes a descriptor of its own, so that this one stays for the changes.
    ScopedFd listed(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) {
      result.error = IoError::last_os_error();
      return result;
    }
    DirStream stream(::fdopendir(listed.get()));
    if (!stream) {
      result.error = IoError::last_os_error();
      return result;
    }
    (void)listed.release();
    for (;;) {
      // readdir returns null both at the end and on failure, and only a nonzero errno tells them
      // apart.
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) result.error = IoError::last_os_error();
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      result.names.emplace_back(entry->d_name);
    }
    return result;
  }

  std::expected<UtcInstant, IoError> modification_time(const std::filesystem::path& name) override {
    struct stat status {};
    // Flag 0 follows a link, so a link gives its target's time, and a link to nothing gives an
    // error.
    if (::fstatat(fd_.get(), name.c_str(), &status, 0) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    return UtcInstant{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                      static_cast<std::int32_t>(status.st_mtim.tv_nsec)};
  }

  std::expected<EntryType, IoError> type(const std::filesystem::path& name) override {
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes a link report as itself, which falls to Other.
    if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    if (S_ISREG(status.st_mode)) return EntryType::Regular;
    if (S_ISDIR(status.st_mode)) return EntryType::Directory;
    return EntryType::Other;
  }

  std::expected<void, IoError> remove(const std::filesystem::path& name) override {
    // Without AT_REMOVEDIR a directory is refused (EISDIR), and a link is removed itself.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    return {};
  }

 private:
  ScopedFd fd_;
  bool others_can_replace_;
};

}  // namespace

std::expected<std::unique_ptr<PdfDirectory>, IoError> PdfDirectory::open(
    const std::filesystem::path& path) {
  std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
  // "/srv/pdf/" keeps an empty filename after normalizing and becomes "/srv/pdf"; "/" has no
  // relative path and stays "/", whose parent is "/" again.
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  const std::filesystem::path parent = full.parent_path();
  // A parent that may be searched but not listed (a home folder of mode 0711) is enough.
  const ScopedFd parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(IoError::last_os_error());
  struct stat parent_status {};
  if (::fstat(parent_fd.get(), &parent_status) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  // Example: /tmp at mode 1777 has write bits but also the sticky bit, so false; a parent at 0775
  // gives true.
  const bool others_can_replace =
      (parent_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent_status.st_mode & S_ISVTX) == 0;
  // The root has no name to replace in a parent.
  const std::filesystem::path name = full.has_filename() ? full.filename() : ".";
  // Opened relative to the parent descriptor whose mode was just read, so the check and the
  // directory concern the same parent.
  ScopedFd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixPdfDirectory>(std::move(fd), others_can_replace);
}

}  // namespace viduvorori
