/*
 * Turns what the main task sees into the tray's icon state and tooltip. TrayStatusModel holds the
 * number of orders waiting for a retry, the time of the next attempt and the line for the latest
 * failure. status() picks one line from these: retries first, then the failure, otherwise the
 * plain title with no warning. TrayStatusKeeper converts clock times through its local_clock_,
 * feeds the model, and calls show_ only when the resulting status differs from the one shown last.
 */
#include "desktop/tray_status.hpp"

#include <fmt/format.h>

namespace viduvorori {
namespace {

// Zero-padded to two digits, so {9, 5} becomes "09:05".
std::string clock_text(ClockTime time) {
  return fmt::format("{:02}:{:02}", time.hour, time.minute);
}

}  // namespace

// A count of 0 hides the retry line; the stored time is then ignored by status().
void TrayStatusModel::retries_waiting(std::size_t count, ClockTime next_attempt) {
  waiting_ = count;
  next_attempt_ = next_attempt;
}

// Replaces any earlier failure line, so only the latest failure is kept.
void TrayStatusModel::handling_failed(const OrderReport& failure, ClockTime at) {
  failure_line_ = failure_status_line(failure, clock_text(at));
}

// Clears only the failure line. Waiting retries still keep the warning.
void TrayStatusModel::handling_succeeded() { failure_line_.reset(); }

TrayStatus TrayStatusModel::status() const {
  std::string line;
  // The retry line takes precedence over a failure. The failure line stays stored and shows again
  // once the count drops to 0.
  if (waiting_ > 0) {
    line = waiting_ == 1
               ? fmt::format("1 Auftrag wartet auf den Labordienst (nächster Versuch {})",
                             clock_text(next_attempt_))
               : fmt::format("{} Aufträge warten auf den Labordienst (nächster Versuch {})",
                             waiting_, clock_text(next_attempt_));
  } else if (failure_line_) {
    line = *failure_line_;
  } else {
    return TrayStatus{false, kProgramTitle};
  }
  // Title and line are joined with a newline, then the whole text is cut to the tooltip's limit,
  // so a long patient number cannot overflow it.
  return TrayStatus{
      true, cut_to_utf16_units(std::string(kProgramTitle) + "\n" + line, kTooltipUtf16Units)};
}

// Only the first reported failure is shown. An outcome other than Finished with no failures leaves
// a standing failure line as it is.
void TrayStatusKeeper::after_handling(Outcome outcome, const std::vector<OrderReport>& failures) {
  if (!failures.empty()) {
    model_.handling_failed(failures.front(), local_clock_(std::chrono::system_clock::now()));
  } else if (outcome == Outcome::Finished) {
    model_.handling_succeeded();
  }
  show_if_changed();
}

void TrayStatusKeeper::retries_changed(
    std::size_t waiting, std::optional<std::chrono::steady_clock::time_point> next_due) {
  ClockTime next;
  if (next_due) {
    // The next attempt's time is measured on the steady clock. It is turned into wall time by
    // adding the remaining interval to the current system time. Without next_due, `next` stays at
    // 00:00.
    const auto from_now = *next_due - std::chrono::steady_clock::now();
    next = local_clock_(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(from_now));
  }
  model_.retries_waiting(waiting, next);
  show_if_changed();
}

void TrayStatusKeeper::show_if_changed() {
  TrayStatus status = model_.status();
  // shown_ starts as the plain status, so while nothing is wrong show_ is never called.
  if (status == shown_) return;
  shown_ = status;
  show_(std::move(status));
}

// Walks the text character by character, reading each character's length from its lead byte.
// Characters of one to three bytes count as one UTF-16 unit; four-byte characters count as two.
// For example, with 3 units, "a😀b" keeps "a😀": a makes 1, 😀 makes 3, and b would make 4.
std::string cut_to_utf16_units(std::string text, std::size_t units) {
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t needed = bytes == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    // The walk stops before a character that does not fit, so a surrogate pair is never split
    // across the limit.
    if (used + needed > units) break;
    used += needed;
    at += bytes;
  }
  // If the last lead byte claims more bytes than remain, `at` passes the end. The min keeps resize
  // from growing the string.
  text.resize(std::min(at, text.size()));
  return text;
}

}  // namespace viduvorori
