/*
 * Captures log records in tests by installing itself as the logger sink for its lifetime, with a
 * threshold that defaults to every level. write() copies each record into owned strings under a
 * mutex, and records(), messages() and clear() read or reset that list under the same lock. The
 * destructor installs no sink, with the filter Off.
 */
#pragma once
// Test helper: collects the records logged while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace viduvorori::testing {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

class LogCapture final : public LogSink {
 public:
  explicit LogCapture(LevelFilter threshold = LevelFilter::Trace) {
    install_logger(this, threshold);
  }
  // Copying is deleted, so exactly one object installs and uninstalls the sink.
  ~LogCapture() override { install_logger(nullptr, LevelFilter::Off); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(const LogRecord& record) noexcept override {
    std::lock_guard lock(mutex_);
    // Target and message are copied into owned strings, so a capture never refers to the caller's
    // text.
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  // It is mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace viduvorori::testing
