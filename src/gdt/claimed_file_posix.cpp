// A GDT file claimed by its handling, on POSIX systems: an open descriptor with flock().

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "gdt/claimed_file.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {
namespace {

// A file replaced again and again while it is being claimed is given up after this many
// openings: it is left to the next event or start.
constexpr int kClaimAttempts = 8;

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// Whether some process has the open file open for writing. A read lease is granted only
// while nobody does, and is given back at once. Where leases cannot tell (another user's
// file without CAP_LEASE, a network file system) nobody is taken to be writing.
bool has_writer_of(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

std::unexpected<ClaimError> io_failure(IoError error) {
  return std::unexpected(ClaimError{ClaimError::Kind::Io, std::move(error)});
}

class PosixClaimedFile final : public ClaimedFile {
 public:
  PosixClaimedFile(std::filesystem::path path, ScopedFd fd, FileIdentity identity)
      : path_(std::move(path)), fd_(std::move(fd)), identity_(identity) {}

  const FileIdentity& identity() const override { return identity_; }

  std::expected<std::string, IoError> read_all(std::uint64_t limit) override {
    return read_bounded(identity_.size, limit,
                        [this](char* into, std::size_t size,
                               std::uint64_t offset) -> std::expected<std::size_t, IoError> {
                          for (;;) {
                            const ssize_t got =
                                ::pread(fd_.get(), into, size, static_cast<off_t>(offset));
                            if (got >= 0) return static_cast<std::size_t>(got);
                            if (errno != EINTR) return std::unexpected(IoError::last_os_error());
                          }
                        });
  }

  std::expected<Removal, IoError> remove_if_unchanged() override {
    // The path must still name exactly what was read. The descriptor keeps the claimed file,
    // and so its number, alive: a path that names that number, unchanged, names the claimed
    // file. Between this check and the unlink only a program that ignores the lock could swap
    // the file.
    const auto now = identify_file(path_);
    if (!now) return Removal{RemoveOutcome::Gone};
    if (*now != identity_) return Removal{RemoveOutcome::Replaced, now};
    if (::unlink(path_.c_str()) != 0) {
      if (errno == ENOENT) return Removal{RemoveOutcome::Gone};
      return std::unexpected(IoError::last_os_error());
    }
    return Removal{RemoveOutcome::Removed};
  }

 private:
  std::filesystem::path path_;
  ScopedFd fd_;  // its closing releases the lock
  FileIdentity identity_;
};

}  // namespace

bool has_writer(const std::filesystem::path& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  return has_writer_of(fd.get());
}

std::chrono::system_clock::time_point modified_at(const FileIdentity& identity) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(identity.modified)));
}

std::optional<FileIdentity> identify_file(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

std::expected<std::unique_ptr<ClaimedFile>, ClaimError> ClaimedFile::claim(
    const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    // Without waiting: opening a named pipe waits for its writer otherwise.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return io_failure(IoError::last_os_error());
    int locked = 0;
    do {
      locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const IoError error = IoError::last_os_error();
      if (errno != EWOULDBLOCK) return io_failure(error);
      // Someone else holds it; a pipe or device held so is still no GDT file.
      struct stat held {};
      if (::fstat(fd.get(), &held) == 0 && !S_ISREG(held.st_mode)) {
        return std::unexpected(ClaimError{ClaimError::Kind::NotRegular, std::nullopt});
      }
      return std::unexpected(ClaimError{ClaimError::Kind::Locked, std::nullopt});
    }
    // Read once, under the lock: the kind of the file, which file it is, and whether it is
    // still linked.
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return io_failure(IoError::last_os_error());
    if (!S_ISREG(held.st_mode)) {
      return std::unexpected(ClaimError{ClaimError::Kind::NotRegular, std::nullopt});
    }
    // Whoever held the lock before may have deleted or replaced the file meanwhile: the
    // claim is only good while the path still names the locked file.
    const auto now = identify_file(path);
    if (now && now->device == held.st_dev && now->number == held.st_ino && held.st_nlink > 0) {
      if (has_writer_of(fd.get())) {
        return std::unexpected(ClaimError{ClaimError::Kind::Writing, std::nullopt});
      }
      return std::make_unique<PosixClaimedFile>(path, std::move(fd), identity_of(held));
    }
    fd.reset();
    if (!now) return io_failure(IoError::from_os(ENOENT));
    if (attempt + 1 == kClaimAttempts) {
      return std::unexpected(ClaimError{ClaimError::Kind::Locked, std::nullopt});
    }
  }
}

}  // namespace viduvorori
