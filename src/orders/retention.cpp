#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "orders/file_ops.hpp"
#include "orders/orders.hpp"
#include "orders/utc_time.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

constexpr std::int64_t kMaxKeepSeconds = 4'294'967'295;

}  // namespace

UtcInstant utc_now() {
  return UtcInstant::from(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void run_pdf_retention(const std::filesystem::path& pdf_dir, std::int64_t keep_seconds,
                       UtcInstant now) {
  // The configuration keeps the period within 0..2^32-1 s.
  const UtcInstant cutoff =
      now.before(std::chrono::seconds(std::clamp<std::int64_t>(keep_seconds, 0, kMaxKeepSeconds)));
  log_debug("Deleting PDF files before {}", dbg(cutoff));

  std::error_code error;
  if (!std::filesystem::is_directory(pdf_dir, error)) return;

  std::filesystem::directory_iterator entries(pdf_dir, error);
  if (error) {
    log_error("Could not read PDF_DIR: {}", dbg(IoError::from_error_code(error)));
    return;
  }
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    const std::optional<std::string> text = path_text(path);
    if (!text) {
      std::string written;
      append_debug(written, path);
      log_warn("Cannot get name for {}", written);
      continue;
    }
    if (text->ends_with(".pdf")) check_pdf_file(*text, cutoff);
  }
  // A failed step leaves the listing at its end: nothing after the bad entry can be read.
  if (error) log_warn("Error reading directory entry: {}", dbg(IoError::from_error_code(error)));
}

void check_pdf_file(const std::string& path_text, UtcInstant cutoff) {
  log_debug("PDF file: {}", path_text);
  const auto modified = modification_time(path_text);
  if (!modified) {
    log_warn("Cannot get metadata for {}: {}", path_text, dbg(modified.error()));
    return;
  }
  log_debug("Modification time: {}", dbg(*modified));
  if (!(*modified < cutoff)) return;
  if (auto removed = remove_file(path_text); !removed) {
    log_warn("Could not delete {}: {}", path_text, dbg(removed.error()));
    return;
  }
  log_info("Deleted file: {}", path_text);
}

}  // namespace viduvorori
