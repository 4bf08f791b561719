#pragma once
// Test helpers of the orders module: reading what testing/arg_recorder.cpp wrote.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/debug_form.hpp"
#include "support/system_error.hpp"
#include "support/testing/log_capture.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {

// Shows an I/O error in test failures in its debug form.
inline void PrintTo(const IoError& error, std::ostream* out) { *out << debug_form(error); }

}  // namespace viduvorori

namespace viduvorori::testing {

// The path of the recorder program, built beside the tests.
inline const std::filesystem::path kArgRecorder = ARG_RECORDER_PATH;

// The argument list recorded in `file`, or nullopt when the file does not exist (the
// recorder did not run).
inline std::optional<std::vector<std::string>> recorded_args(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type from = 0;
  while (from < bytes.size()) {
    const auto end = bytes.find('\0', from);
    if (end == std::string::npos) break;  // a torn record shows as a missing argument
    args.push_back(bytes.substr(from, end - from));
    from = end + 1;
  }
  return args;
}

// Shows a record in test failures as `Debug "viduvorori" message`.
inline void PrintTo(const CapturedRecord& record, std::ostream* out) {
  static constexpr const char* kLevels[] = {"?", "Error", "Warn", "Info", "Debug", "Trace"};
  *out << kLevels[static_cast<int>(record.level)] << " \"" << record.target << "\" "
       << record.message;
}

}  // namespace viduvorori::testing
