#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "orders/file_ops.hpp"
#include "support/scoped_fd_posix.hpp"
#include "support/write_all.hpp"

namespace viduvorori {
namespace {

constexpr int kCreateAttempts = 8;

// A name that was created or renamed in a directory survives a power loss only once the
// directory itself is on the disk.
std::expected<void, IoError> sync_directory_of(const std::string& path_text) {
  const auto slash = path_text.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path_text.substr(0, slash));
  const ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Refuses what is open unless it is a regular file.
std::expected<void, IoError> only_regular(const ScopedFd& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(IoError::last_os_error());
  if (S_ISDIR(status.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(IoError::with_message(ErrorKind::InvalidInput, "not a regular file"));
  }
  return {};
}

}  // namespace

// UTF-8 text is the native form of a path here.
std::expected<UtcInstant, IoError> modification_time(const std::string& path_text) {
  struct stat status {};
  if (::stat(path_text.c_str(), &status) != 0) return std::unexpected(IoError::last_os_error());
  return UtcInstant{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                    static_cast<std::int32_t>(status.st_mtim.tv_nsec)};
}

std::expected<void, IoError> remove_file(const std::string& path_text) {
  if (::unlink(path_text.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, WriteFileError> write_file(const std::string& path_text,
                                               std::string_view bytes) {
  std::string temporary;
  ScopedFd fd;
  // A name that exists already (a link planted there among them) is never opened; another
  // unpredictable one is tried, and an attacker cannot make every try fail.
  for (int attempt = 0; attempt < kCreateAttempts && !fd; ++attempt) {
    temporary = temporary_path(path_text, unpredictable_name_part());
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(WriteFileError{WriteStep::Create, IoError::last_os_error()});
  const auto fail = [&](IoError error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFileError{WriteStep::Write, std::move(error)});
  };
  if (auto written = write_all(fd, bytes); !written) return fail(std::move(written.error()));
  if (::fsync(fd.get()) != 0) return fail(IoError::last_os_error());
  if (!fd.close()) return fail(IoError::last_os_error());
  if (::rename(temporary.c_str(), path_text.c_str()) != 0) {
    const IoError error = IoError::last_os_error();
    ::unlink(temporary.c_str());
    return std::unexpected(WriteFileError{WriteStep::Replace, error});
  }
  if (auto synced = sync_directory_of(path_text); !synced) {
    return std::unexpected(WriteFileError{WriteStep::Replace, std::move(synced.error())});
  }
  return {};
}

std::expected<void, IoError> append_durably(const std::string& path_text, std::string_view bytes) {
  // No link is followed and no pipe waited on; a name that is missing is created anew, and
  // never through a link that points nowhere.
  ScopedFd fd(::open(path_text.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  bool created = false;
  if (!fd && errno == ENOENT) {
    fd.reset(::open(path_text.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600));
    created = true;
  }
  if (!fd) return std::unexpected(IoError::last_os_error());
  if (auto regular = only_regular(fd); !regular) return regular;
  if (auto written = write_all(fd, bytes); !written) return std::unexpected(written.error());
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
  if (!fd.close()) return std::unexpected(IoError::last_os_error());
  if (created) return sync_directory_of(path_text);
  return {};
}

std::expected<std::optional<std::string>, IoError> read_own_file(const std::string& path_text,
                                                                 std::uint64_t limit) {
  const ScopedFd fd(::open(path_text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::last_os_error());
  }
  if (auto regular = only_regular(fd); !regular) return std::unexpected(regular.error());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::uint64_t>(got) > limit) {
      return std::unexpected(IoError::from_kind(ErrorKind::FileTooLarge));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace viduvorori
