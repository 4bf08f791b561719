// Lock files on POSIX systems: flock() on a descriptor opened without following a link and
// without waiting for a FIFO's writer.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/instance_lock.hpp"
#include "support/own_file_posix.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {
namespace {

// read_text reads at most this many bytes from the start of the file; a holder note fits well
// within it.
constexpr std::size_t kLongestText = 256;

class PosixLockFile final : public LockFile {
 public:
  explicit PosixLockFile(ScopedFd fd) : fd_(std::move(fd)) {}

  // Retried on EINTR. EWOULDBLOCK means another open file holds the lock. A second flock by the
  // same descriptor succeeds, so a holder's repeated try_lock gives true.
  std::expected<bool, IoError> try_lock() override {
    int locked = 0;
    do {
      locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(IoError::last_os_error());
  }

  std::expected<void, IoError> write_text(std::string_view text) override {
    // Truncating first, then writing from offset 0 by pwrite, leaves no tail of a longer earlier
    // note, whatever the descriptor's offset.
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(IoError::last_os_error());
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t written =
          ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return std::unexpected(IoError::last_os_error());
      // A write of zero bytes would loop forever, so it ends the write as WriteZero.
      if (written == 0) return std::unexpected(IoError::from_kind(ErrorKind::WriteZero));
      done += static_cast<std::size_t>(written);
    }
    return {};
  }

  std::expected<std::string, IoError> read_text() override {
    std::string text(kLongestText, '\0');
    ssize_t read = 0;
    do {
      // One positional read from offset 0, retried on EINTR.
      read = ::pread(fd_.get(), text.data(), text.size(), 0);
    } while (read < 0 && errno == EINTR);
    if (read < 0) return std::unexpected(IoError::last_os_error());
    // An empty file gives an empty string. "once 3\n" gives 7 bytes.
    text.resize(static_cast<std::size_t>(read));
    return text;
  }

 private:
  ScopedFd fd_;
};

}  // namespace

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::expected<std::unique_ptr<LockFile>, IoError> LockFile::open(const std::filesystem::path& path,
                                                                 ForeignEntry foreign) {
  // Read and write, because a holder writes its note and a waiter reads another's note.
  auto fd = open_own_file(path, O_RDWR, foreign);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PosixLockFile>(std::move(*fd));
}

}  // namespace viduvorori
