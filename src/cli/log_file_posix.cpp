/*
 * Opens a log file on POSIX and writes byte strings to it through a file descriptor that the
 * object owns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cli/log_file.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {
namespace {

class PosixLogFile final : public LogFile {
 public:
  explicit PosixLogFile(ScopedFd fd) : fd_(std::move(fd)) {}

  void write(std::string_view bytes) noexcept override {
    // Loops because write may take only part of the buffer. An interrupted call is retried. Any
    // other failure, or a zero-byte write, ends the attempt silently.
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  ScopedFd fd_;
};

}  // namespace

// Truncates an existing file. The 0600 mode applies only when the file is created, and O_CLOEXEC
// keeps the descriptor out of programs the process executes.
std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // The log names patients: readable by its owner alone.
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixLogFile>(std::move(fd));
}

}  // namespace viduvorori
