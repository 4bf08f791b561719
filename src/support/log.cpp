/*
 * Keeps the one sink and the threshold in atomics: install_logger sets both, log_enabled checks a
 * level, and dispatch passes records to the sink if there is one.
 */
#include "support/log.hpp"

#include <atomic>

namespace viduvorori {
namespace {
std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_threshold{static_cast<int>(LevelFilter::Off)};
}  // namespace

void install_logger(LogSink* sink, LevelFilter threshold) {
  g_sink.store(sink, std::memory_order_release);
  g_threshold.store(static_cast<int>(threshold), std::memory_order_release);
}

bool log_enabled(Level level) {
  // Error is 1 and Trace is 5. With threshold Info (3), Warn passes and Debug does not. Off (0)
  // stops every level.
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message) noexcept {
  if (LogSink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->write(LogRecord{level, target, message});
  }
}
}  // namespace detail

}  // namespace viduvorori
