/*
 * Turns the program's handling results and waiting retries into the tray icon's warning state and
 * German tooltip. TrayStatusModel keeps the number of waiting orders, the next attempt's clock
 * time and the latest failure line. TrayStatusKeeper feeds it after each handling and each change
 * of the retry schedule, turning instants into local clock times. It hands the model's status to
 * its `show_` callback only when that status differs from the one last shown. Tooltips are cut to
 * the system's UTF-16 limit.
 */
#include "app/tray_status.hpp"

#include <fmt/format.h>

namespace viduvorori {
namespace {

std::string clock_text(ClockTime time) {
  return fmt::format("{:02}:{:02}", time.hour, time.minute);
}

std::string failure_line(const HandlingFailure& failure, ClockTime at) {
  const std::string when = clock_text(at);
  // Without a shortfall, the file itself could not be read, so no patient is named. With one, a
  // blank patient number falls back to naming the order as such.
  if (!failure.shortfall) return fmt::format("GDT-Datei nicht lesbar ({})", when);
  const std::string patient = failure.patient_number.empty()
                                  ? std::string("Auftrag")
                                  : fmt::format("Patient {}", failure.patient_number);
  switch (*failure.shortfall) {
    case OrderShortfall::LabService:
    case OrderShortfall::Refused:
      return fmt::format("Labordienst hat den Auftrag für {} nicht angenommen ({})", patient, when);
    case OrderShortfall::ReplyLost:
      return fmt::format("Keine Antwort des Labordienstes für {}: Portal prüfen ({})", patient,
                         when);
    case OrderShortfall::FileNotDeleted:
      return fmt::format("GDT-Datei erledigt, aber nicht löschbar ({})", when);
    case OrderShortfall::LabelNotStored:
      return fmt::format("Etikett für {} nicht gespeichert ({})", patient, when);
    case OrderShortfall::LabelMissing:
      return fmt::format("Etikett für {} nicht erhalten ({})", patient, when);
    case OrderShortfall::PrintNotStarted:
    case OrderShortfall::PrintFailed:
    case OrderShortfall::PrintStillRunning:
      return fmt::format("Etikett für {} nicht gedruckt ({})", patient, when);
  }
  // Reached only for a shortfall value that none of the cases above name.
  return fmt::format("Auftrag nicht erledigt ({})", when);
}

}  // namespace

void TrayStatusModel::retries_waiting(std::size_t count, ClockTime next_attempt) {
  waiting_ = count;
  next_attempt_ = next_attempt;
}

void TrayStatusModel::handling_failed(const HandlingFailure& failure, ClockTime at) {
  failure_line_ = failure_line(failure, at);
}

void TrayStatusModel::handling_succeeded() { failure_line_.reset(); }

TrayStatus TrayStatusModel::status() const {
  std::string line;
  // Waiting retries take precedence over a failure line. With neither, the icon is normal and the
  // tooltip is the title alone, uncut.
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
  return TrayStatus{
      true, cut_to_utf16_units(std::string(kProgramTitle) + "\n" + line, kTooltipUtf16Units)};
}

void TrayStatusKeeper::after_handling(HandlingOutcome outcome,
                                      const std::vector<HandlingFailure>& failures) {
  if (!failures.empty()) {
    // Only the first failure of a handling is shown. A handling with no failures that did not
    // finish leaves the earlier line in place.
    model_.handling_failed(failures.front(), local_clock_(std::chrono::system_clock::now()));
  } else if (outcome == HandlingOutcome::Finished) {
    model_.handling_succeeded();
  }
  show_if_changed();
}

void TrayStatusKeeper::retries_changed(const RetrySchedule& retries) {
  ClockTime next;
  if (const auto due = retries.next_due()) {
    // The due time is on the schedule's own clock, so the remaining span is added to the wall
    // clock: due in 90 s at 10:15:00 shows as 10:16. With nothing due, `next` stays
    // default-constructed.
    const auto from_now = *due - RetrySchedule::Clock::now();
    next = local_clock_(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(from_now));
  }
  model_.retries_waiting(retries.size(), next);
  show_if_changed();
}

void TrayStatusKeeper::show_if_changed() {
  TrayStatus status = model_.status();
  if (status == shown_) return;
  shown_ = status;
  show_(std::move(status));
}

std::string cut_to_utf16_units(std::string text, std::size_t units) {
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A four-byte UTF-8 character counts as two units. With 126 units used and an emoji next, it
    // would need 128, so the cut falls before it.
    const std::size_t needed = bytes == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    if (used + needed > units) break;
    used += needed;
    at += bytes;
  }
  // `min` keeps a sequence that is truncated at the end of the text from pushing the cut past its
  // size.
  text.resize(std::min(at, text.size()));
  return text;
}

}  // namespace viduvorori
