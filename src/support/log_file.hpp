#pragma once
// The log file, korvani.log: the program's one log sink.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/log.hpp"
#include "support/system_error.hpp"
#include "support/write_all.hpp"

namespace viduvorori {

// A file opened for writing (created or emptied), which other processes may read, write,
// rename or delete while it is open. Each write is one system call; no buffer.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes all of `bytes`; a failure is ignored (the line is lost).
  virtual void write(std::string_view bytes) noexcept = 0;
  static std::expected<std::unique_ptr<LogFile>, IoError> create(const std::filesystem::path& path);
};

// The log file on an owner of an open file of the system (ScopedFd, ScopedFileHandle), as
// log_file_<os>.cpp opens it.
template <class Owner>
class OwnedLogFile final : public LogFile {
 public:
  explicit OwnedLogFile(Owner file) : file_(std::move(file)) {}
  void write(std::string_view bytes) noexcept override {
    try {
      (void)write_all(file_, bytes);
    } catch (...) {
      // Out of memory for the error's text: the line is lost all the same.
    }
  }

 private:
  Owner file_;
};

// One log line: "[HH:MM:SS.mmm] (tid) LEVEL  message\n", the hours at least two digits, the
// thread id in lower-case hex, the level name padded to six and one blank.
std::string format_log_line(std::chrono::nanoseconds elapsed, std::uint64_t thread_id, Level level,
                            std::string_view message);

// Creates or empties `path`, installs it as the process's log sink and sets the threshold.
// The sink lives until the process ends.
std::expected<void, IoError> open_log(const std::filesystem::path& path, LevelFilter threshold);

}  // namespace viduvorori
