#pragma once
// The logging calls. A record has a level, a target and a message; one sink, installed once
// by the program (the log file), receives every record at or above the threshold. A call
// below the threshold formats nothing.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace viduvorori {

enum class Level { Error = 1, Warn, Info, Debug, Trace };
// The most verbose level written; Off until the log is opened.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTarget = "viduvorori";
inline constexpr std::string_view kGdtTarget = "viduvorori::gdt";

struct LogRecord {
  Level level;
  std::string_view target;
  std::string_view message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread; must not throw.
  virtual void write(const LogRecord& record) noexcept = 0;
};

// Installs `sink` (which must outlive every later logging call; null for none) and sets the
// threshold. Meant for start-up, before other threads log.
void install_logger(LogSink* sink, LevelFilter threshold);

// Whether a record of `level` would be written. Reads an atomic, takes no lock.
bool log_enabled(Level level);

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message) noexcept;
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  detail::dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, kTarget, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, kTarget, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, kTarget, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, kTarget, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, kTarget, format, std::forward<Args>(args)...);
}

}  // namespace viduvorori
