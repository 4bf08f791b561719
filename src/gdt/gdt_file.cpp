// The life of one GDT file: delay, reading (structured, else flat), patient, deletion.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {

namespace {

void wait_delay(std::uint64_t seconds) {
  // A delay beyond what the clock can count waits as long as it can.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::this_thread::sleep_for(
      std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest))));
  log_debug("sleeping ended");
}

// Which reading the file got and whether its order went through.
enum class Reading { Handled, OrderAbandoned, Failed };

Reading read_and_handle(const std::filesystem::path& path, const CompleteOrder& complete_order) {
  auto sentences = parse_gdt_file(path);
  if (sentences) {
    return handle_sentences(*sentences, complete_order) == OrderOutcome::Abandoned
               ? Reading::OrderAbandoned
               : Reading::Handled;
  }
  log_warn("Could not load GDT file: {} -> Trying low level", dbg(sentences.error()));

  auto lines = read_field_lines(path);
  if (lines) {
    return handle_field_lines(*lines, complete_order) == OrderOutcome::Abandoned
               ? Reading::OrderAbandoned
               : Reading::Handled;
  }
  log_error("Failed to load GDT file: {}", dbg(lines.error()));
  return Reading::Failed;
}

}  // namespace

void handle_gdt_file(const std::filesystem::path& path, const CompleteOrder& complete_order) {
  log_info("Trying to read {}", dbg(path_text(path)));

  if (const auto delay = current_configuration().delay) wait_delay(*delay);

  switch (read_and_handle(path, complete_order)) {
    case Reading::OrderAbandoned:
      // The order could not go on: the file stays for a later attempt.
      return;
    case Reading::Handled: {
      std::error_code error;
      const bool removed = std::filesystem::remove(path, error);
      // A file that is gone already was not removed by us either.
      if (!removed && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
      if (error) log_warn("Failed to remove GDT file: {}", dbg(IoError::from_error_code(error)));
      break;
    }
    case Reading::Failed:
      break;
  }
  log_info("end of handling");
}

}  // namespace viduvorori
