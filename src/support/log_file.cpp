/*
 * Formats log lines and installs the log file as the process's sink. open_log creates the file and
 * wraps it in a FileSink, which stamps each record with the time since the sink was made and the
 * writing thread's id. The sink is then handed to install_logger.
 */
#include "support/log_file.hpp"

#include <fmt/format.h>

#include <mutex>

#include "support/thread_id.hpp"

namespace viduvorori {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enum.
  return "TRACE";
}

class FileSink final : public LogSink {
 public:
  explicit FileSink(std::unique_ptr<LogFile> file)
      : file_(std::move(file)), start_(std::chrono::steady_clock::now()) {}

  // The mutex keeps lines from several threads whole and in the order they are written.
  void write(const LogRecord& record) noexcept override {
    std::lock_guard lock(mutex_);
    try {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      file_->write(format_log_line(elapsed, os_thread_id(), record.level, record.message));
    } catch (...) {
      // Out of memory while formatting: the line is lost, as with a failed write.
    }
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<LogFile> file_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string format_log_line(std::chrono::nanoseconds elapsed, std::uint64_t thread_id, Level level,
                            std::string_view message) {
  using namespace std::chrono;
  // Example: 3,723,456 ms gives hours 1, minutes 2, seconds 3 and millis 456, written
  // "[01:02:03.456]". Hours do not wrap at 24.
  const auto total_ms = duration_cast<milliseconds>(elapsed).count();
  const auto hours = total_ms / 3'600'000;
  const auto minutes = total_ms / 60'000 % 60;
  const auto seconds = total_ms / 1000 % 60;
  const auto millis = total_ms % 1000;
  return fmt::format("[{:02}:{:02}:{:02}.{:03}] ({:x}) {:<6} {}\n", hours, minutes, seconds, millis,
                     thread_id, level_name(level), message);
}

std::expected<void, IoError> open_log(const std::filesystem::path& path, LevelFilter threshold) {
  auto file = LogFile::create(path);
  if (!file) return std::unexpected(file.error());
  // Installed once per process; it lives until the process ends.
  static std::unique_ptr<FileSink> sink;
  sink = std::make_unique<FileSink>(std::move(*file));
  install_logger(sink.get(), threshold);
  return {};
}

}  // namespace viduvorori
