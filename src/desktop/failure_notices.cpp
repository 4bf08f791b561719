/*
 * Turns failed order reports into German tray notifications and status lines, and limits how many
 * are shown. notice_of maps each report's shortfall to a notification text, an urgency and a
 * status line. FailureNotices drops a repeat report of the same unchanged file. Within a time
 * window it shows up to limits_.singles notices and only counts later failures for one summary.
 * FailureNotifier runs this state under its thread's lock: report() shows what handled() returns
 * and wakes run(), which sleeps until a summary is due and shows it.
 */
#include "desktop/failure_notices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/debug_form.hpp"
#include "support/path_text.hpp"
#include "support/program_title.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

constexpr const char* kNoLabel = "Es wurde kein Etikett gedruckt.";

// A text from the GDT file on one line: a control character would break the notification's
// layout.
std::string one_line(std::string_view text) {
  // Every byte below 0x20, and DEL, becomes a space. Bytes of multibyte UTF-8 are 0x80 or above,
  // so they pass through unchanged.
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return out;
}

// The file's name as the staff see it in the directory: a byte that is no UTF-8 (a name
// written in Latin-1) shows as U+FFFD.
std::string display_name(const std::filesystem::path& file) {
  const std::string bytes = path_bytes(file.filename());
  std::string out;
  for (std::string_view rest(bytes); !rest.empty();) {
    const auto [code_point, length] = decode_utf8(rest);
    // Where decode_utf8 gives length 0, one byte is replaced and skipped, so two bad bytes give
    // two replacement characters. Valid sequences are copied as they are.
    if (length == 0) {
      append_utf8(out, U'\uFFFD');
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, length));
      rest.remove_prefix(length);
    }
  }
  return one_line(out);
}

// " für Patient 4711 (Müller)", " für Patient 4711", " für Patient Müller", or nothing.
std::string for_patient(const OrderReport& failure) {
  // Both parts are flattened first. If only one is left non-empty, it follows "Patient" directly.
  const std::string number = one_line(failure.patient_number);
  const std::string name = one_line(failure.family_name);
  if (!number.empty() && !name.empty()) return fmt::format(" für Patient {} ({})", number, name);
  if (!number.empty() || !name.empty()) return fmt::format(" für Patient {}{}", number, name);
  return "";
}

// " (Probennummer 123)" once the lab service issued the sample.
std::string sample(const OrderReport& failure) {
  if (!failure.sample_number) return "";
  return fmt::format(" (Probennummer {})", one_line(*failure.sample_number));
}

std::string print_status_text(const std::optional<ExitStatus>& status) {
  // An exit code takes precedence over a signal. No status, or a status with neither, gives the
  // generic wording.
  if (status && status->code) return fmt::format("endete mit Status {}", *status->code);
  if (status && status->signal)
    return fmt::format("wurde durch Signal {} beendet", *status->signal);
  return "ist fehlgeschlagen";
}

// Why the order journal could not be used, in the staff's words where there are some.
std::string journal_cause(const OrderReport& failure) {
  if (!failure.journal_error) return "Ursache unbekannt";
  // Kinds not listed fall back to the error's debug form, flattened to one line.
  switch (failure.journal_error->kind()) {
    case ErrorKind::PermissionDenied:
      return "keine Berechtigung";
    case ErrorKind::StorageFull:
    case ErrorKind::FilesystemQuotaExceeded:
      return "Datenträger voll";
    case ErrorKind::ReadOnlyFilesystem:
      return "Datenträger schreibgeschützt";
    case ErrorKind::IsADirectory:
    case ErrorKind::InvalidInput:
    case ErrorKind::FilesystemLoop:
      return "keine gewöhnliche Datei";
    default:
      return one_line(debug_form(*failure.journal_error));
  }
}

// All the staff are told of one failure: the notification's text and whether it is critical,
// and the tray's line for it.
struct Notice {
  std::string text;
  // Only the PrintFailed, PrintStillRunning and Undeletable cases below set this to false.
  bool critical = true;
  std::string status_line;
};

// The notice of `failure`; `file` names a file that could not be read, `when` is the time of
// the tray's line.
Notice notice_of(const OrderReport& failure, const std::filesystem::path& file,
                 std::string_view when) {
  // The notification text uses both number and name. The status line uses the patient number as it
  // stands, or "Auftrag" when the number is empty.
  const std::string patient = for_patient(failure);
  // The tray's line names the patient by number alone.
  const std::string named = failure.patient_number.empty()
                                ? std::string("Auftrag")
                                : fmt::format("Patient {}", failure.patient_number);
  const auto abandoned = [&](std::string_view why) {
    return fmt::format("Auftrag{} abgebrochen{}: {} {}", patient, sample(failure), why, kNoLabel);
  };
  const auto not_accepted = [&] {
    return fmt::format("Labordienst hat den Auftrag für {} nicht angenommen ({})", named, when);
  };
  const auto not_printed = [&] {
    return fmt::format("Etikett für {} nicht gedruckt ({})", named, when);
  };
  // A report without a shortfall counts as Finished. That outcome and the others that mark no
  // shortfall fall through to the generic notice after the switch.
  switch (failure.shortfall.value_or(Outcome::Finished)) {
    case Outcome::Unreadable:
      // file is empty when called from failure_status_line, where only the status line is used.
      return {file.empty()
                  ? std::string("Eine GDT-Datei konnte nicht gelesen werden: Es wurde kein "
                                "Auftrag erteilt und kein Etikett gedruckt.")
                  : fmt::format("Die GDT-Datei {} konnte nicht gelesen werden: Es wurde kein "
                                "Auftrag erteilt und kein Etikett gedruckt.",
                                display_name(file)),
              true, fmt::format("GDT-Datei nicht lesbar ({})", when)};
    case Outcome::LabService:
      return {abandoned("Der Labordienst war nicht erreichbar oder hat die Anfrage abgelehnt."),
              true, not_accepted()};
    case Outcome::Refused:
      return {abandoned("Der Labordienst hat die Anfrage abgelehnt; bitte die Patientendaten "
                        "prüfen. Der Auftrag wird erst beim nächsten Start erneut gesendet."),
              true, not_accepted()};
    case Outcome::Uncertain:
      return {
          abandoned("Auf die Anfrage kam keine lesbare Antwort. Der Labordienst hat "
                    "vielleicht schon eine Probe angelegt: bitte im Portal des Labors "
                    "prüfen. Der Auftrag wird erst beim nächsten Start erneut gesendet."),
          true,
          fmt::format("Keine Antwort des Labordienstes für {}: Portal prüfen ({})", named, when)};
    case Outcome::LabelNotStored:
      return {abandoned("Das Etikett konnte nicht gespeichert werden."), true,
              fmt::format("Etikett für {} nicht gespeichert ({})", named, when)};
    case Outcome::PrintNotStarted:
      return {abandoned("Der Druckbefehl konnte nicht gestartet werden."), true, not_printed()};
    case Outcome::LabelMissing:
      return {fmt::format("Kein Etikett{}{}: Das Etikett konnte nicht vom Labordienst geladen "
                          "werden. Bitte das Etikett im Portal des Labors drucken.",
                          patient, sample(failure)),
              true, fmt::format("Etikett für {} nicht erhalten ({})", named, when)};
    case Outcome::PrintFailed:
      return {fmt::format("Etikett{}{} vielleicht nicht gedruckt: Das Druckprogramm {}.", patient,
                          sample(failure), print_status_text(failure.print_status)),
              false, not_printed()};
    case Outcome::PrintStillRunning:
      return {fmt::format("Etikett{}{} vielleicht nicht gedruckt: Das Druckprogramm lief nach 2 "
                          "Minuten noch und wird nicht weiter abgewartet.",
                          patient, sample(failure)),
              false, not_printed()};
    case Outcome::Undeletable:
      return {fmt::format("GDT-Datei{} erledigt, aber nicht löschbar: Sie wird nicht erneut "
                          "bestellt. Bitte die Datei aus dem GDT-Verzeichnis entfernen.",
                          patient),
              false, fmt::format("GDT-Datei erledigt, aber nicht löschbar ({})", when)};
    case Outcome::JournalUnusable:
      return {fmt::format("Auftrag{} nicht gesendet: Das Auftragsjournal {} ist nicht benutzbar "
                          "({}). Der Auftrag wird erneut versucht. {}",
                          patient, display_name(failure.journal), journal_cause(failure), kNoLabel),
              true, fmt::format("Auftragsjournal nicht benutzbar ({})", when)};
    // What becomes of a file, never where something fell short.
    case Outcome::Finished:
    case Outcome::Retry:
    case Outcome::Resume:
    case Outcome::Kept:
    case Outcome::Skipped:
    case Outcome::Busy:
    case Outcome::Writing:
      break;
  }
  // Reached only for the outcomes in the last group of cases, with an empty reason.
  return {abandoned(""), true, fmt::format("Auftrag nicht erledigt ({})", when)};
}

}  // namespace

TrayNotification failure_notification(const OrderReport& failure,
                                      const std::filesystem::path& file) {
  // No time is given, and the status line of the notice is discarded.
  Notice notice = notice_of(failure, file, "");
  return {kProgramTitle, std::move(notice.text),
          notice.critical ? NotificationUrgency::Critical : NotificationUrgency::Normal};
}

std::string failure_status_line(const OrderReport& failure, std::string_view when) {
  // No file is passed, because the status line never names one.
  return notice_of(failure, {}, when).status_line;
}

TrayNotification summary_notification(int count, bool critical) {
  // A count of 1 gets the singular wording. critical is true when any held failure was critical.
  const std::string text =
      count == 1 ? std::string("Außerdem ist 1 weiterer Auftrag fehlgeschlagen")
                 : fmt::format("Außerdem sind {} weitere Aufträge fehlgeschlagen", count);
  return {kProgramTitle,
          text + " (Einzelheiten in korvani.log). Bitte prüfen, welche Etiketten fehlen.",
          critical ? NotificationUrgency::Critical : NotificationUrgency::Normal};
}

std::vector<TrayNotification> FailureNotices::handled(const std::filesystem::path& path,
                                                      const std::optional<FileIdentity>& identity,
                                                      const std::vector<OrderReport>& failures,
                                                      Clock::time_point now) {
  std::vector<TrayNotification> out;
  // A due summary is taken before anything else, even when failures is empty, so a report with no
  // failures still flushes it.
  if (auto summary = take_due_summary(now)) out.push_back(std::move(*summary));
  if (failures.empty()) return out;

  // Records older than limits_.quiet are pruned before the repeat check. The same unchanged file
  // reported after that time is therefore notified again.
  std::erase_if(shown_, [&](const auto& entry) { return now - entry.second.at >= limits_.quiet; });
  if (const auto earlier = shown_.find(path);
      identity && earlier != shown_.end() && earlier->second.identity == *identity) {
    return out;  // the same file again, unchanged: it was shown a moment ago
  }
  // Without an identity the path's record is dropped, so such a file is never suppressed as a
  // repeat.
  if (identity) {
    shown_.insert_or_assign(path, Shown{*identity, now});
  } else {
    shown_.erase(path);
  }

  for (const OrderReport& failure : failures) {
    // A window begins at the first failure after a reset or once limits_.window has passed. With
    // singles 3, a report of five failures in one window shows three and holds two for the
    // summary.
    if (!window_start_ || now - *window_start_ >= limits_.window) {
      window_start_ = now;
      shown_in_window_ = 0;
    }
    if (shown_in_window_ < limits_.singles) {
      out.push_back(failure_notification(failure, path));
      ++shown_in_window_;
    } else {
      ++held_;
      // The held failure is not shown, but its urgency is still computed so the summary can be
      // critical.
      held_critical_ = held_critical_ || notice_of(failure, path, "").critical;
    }
  }
  return out;
}

std::optional<FailureNotices::Clock::time_point> FailureNotices::summary_due() const {
  // Due at the end of the window in which failures were held. Nothing is due while none are held.
  if (held_ == 0 || !window_start_) return std::nullopt;
  return *window_start_ + limits_.window;
}

std::optional<TrayNotification> FailureNotices::take_due_summary(Clock::time_point now) {
  const auto due = summary_due();
  // Returns nothing before the due time, so an early wake of run() shows nothing.
  if (!due || now < *due) return std::nullopt;
  return take_summary();
}

std::optional<TrayNotification> FailureNotices::take_summary() {
  // Unlike take_due_summary, this takes the summary whether or not its window has ended.
  if (held_ == 0) return std::nullopt;
  TrayNotification summary = summary_notification(held_, held_critical_);
  held_ = 0;
  held_critical_ = false;
  // The next failure begins a window of its own.
  window_start_.reset();
  return summary;
}

// run() starts on thread_ as soon as thread_ is constructed. It takes the thread's lock before it
// touches notices_.
FailureNotifier::FailureNotifier(Show show, FailureNotices notices)
    : show_(std::move(show)), notices_(std::move(notices)), thread_([this] { run(); }) {}

FailureNotifier::~FailureNotifier() {
  // Stopping the thread first means the final summary is taken without run() competing for it.
  thread_.stop();
  if (auto summary = notices_.take_summary()) show_(std::move(*summary));
}

void FailureNotifier::report(const std::filesystem::path& path,
                             const std::optional<FileIdentity>& identity,
                             const std::vector<OrderReport>& failures) {
  {
    // Notifications are shown while the lock is held, so show_ is never called from report() and
    // run() at the same time. The wake comes after the lock is released, so run() can recompute
    // the due time.
    auto lock = thread_.lock();
    for (TrayNotification& notification :
         notices_.handled(path, identity, failures, FailureNotices::Clock::now())) {
      show_(std::move(notification));
    }
  }
  thread_.wake();
}

void FailureNotifier::run() {
  auto lock = thread_.lock();
  for (;;) {
    const auto due = notices_.summary_due();
    if (!due) {
      // With nothing due, run() waits until a summary becomes due. A false result from wait ends
      // the loop.
      if (!thread_.wait(lock, [&] { return notices_.summary_due().has_value(); })) return;
      continue;
    }
    // Woken early when a report took the summary or began another window.
    if (!thread_.wait_until(lock, *due, [&] { return notices_.summary_due() != due; })) return;
    // take_due_summary reads the clock again, so a wake before the due time shows nothing and the
    // loop recomputes the due time.
    if (auto summary = notices_.take_due_summary(FailureNotices::Clock::now())) {
      show_(std::move(*summary));
    }
  }
}

}  // namespace viduvorori
