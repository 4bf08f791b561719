#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/log_file.hpp"

namespace viduvorori {
namespace {

class PosixLogFile final : public LogFile {
 public:
  explicit PosixLogFile(int fd) : fd_(fd) {}
  ~PosixLogFile() override { ::close(fd_); }
  PosixLogFile(const PosixLogFile&) = delete;
  PosixLogFile& operator=(const PosixLogFile&) = delete;

  void write(std::string_view bytes) noexcept override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<LogFile>, IoError> LogFile::create(
    const std::filesystem::path& path) {
  // The log names patients: readable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixLogFile>(fd);
}

}  // namespace viduvorori
