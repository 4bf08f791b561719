/*
 * Checks the notification texts and urgencies for each way an order or a file can fall short, the
 * rules by which FailureNotices holds back repeats and floods, and the FailureNotifier that adds a
 * thread for the summary. The FailureNotices tests pass explicit time points built from one
 * steady_clock start, so nothing waits and every boundary can be hit exactly. The notifier tests
 * record what is shown under a mutex and wait on a condition variable with a timeout, because the
 * summary arrives from the notifier's own thread.
 */
#include "desktop/failure_notices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "support/path_text.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = FailureNotices::Clock;

constexpr NotificationUrgency kCritical = NotificationUrgency::Critical;
constexpr NotificationUrgency kNormal = NotificationUrgency::Normal;

// Designated initializers must follow the declaration order of OrderReport's fields. Fields not
// named here keep their defaults.
OrderReport failure(Outcome shortfall, std::string number = "4711",
                    std::string name = "Müller-Weiß",
                    std::optional<std::string> sample = std::nullopt,
                    std::optional<ExitStatus> status = std::nullopt) {
  return {.shortfall = shortfall,
          .patient_number = std::move(number),
          .family_name = std::move(name),
          .sample_number = std::move(sample),
          .print_status = status};
}

// An order that was not sent: its journal could not be used, for a cause of that kind.
OrderReport journal_failure(ErrorKind cause) {
  // Only the journal's file name, korvani.journal, is expected in the text, not the "work"
  // directory. The cause kind picks the words in parentheses.
  OrderReport report = failure(Outcome::JournalUnusable);
  report.journal = std::filesystem::path("work") / "korvani.journal";
  report.journal_error = IoError::from_kind(cause);
  return report;
}

// The text of an order for patient `number` that the lab service refused.
std::string text_for(const std::string& number) {
  // Used as the expected text in the FailureNotices tests: a lab service failure always carries
  // the default family name, so only the patient number tells them apart.
  return failure_notification(failure(Outcome::LabService, number)).text;
}

TEST(FailureNotificationTest, EachFailureInPlainWordsWithWhatTheStaffNeed) {
  struct Case {
    OrderReport failure;
    std::string text;
    NotificationUrgency urgency;
  };
  // PrintFailed, PrintStillRunning and Undeletable expect Normal; every other shortfall expects
  // Critical. The sample number appears only when one is given. An empty family name drops the
  // parentheses. ExitStatus with only its first member reads as "Status 3", with only its second
  // as "Signal 9".
  const Case cases[] = {
      {failure(Outcome::LabService),
       "Auftrag für Patient 4711 (Müller-Weiß) abgebrochen: Der Labordienst war nicht "
       "erreichbar oder hat die Anfrage abgelehnt. Es wurde kein Etikett gedruckt.",
       kCritical},
      {failure(Outcome::LabelNotStored, "4711", "Müller-Weiß", "0815"),
       "Auftrag für Patient 4711 (Müller-Weiß) abgebrochen (Probennummer 0815): Das Etikett "
       "konnte nicht gespeichert werden. Es wurde kein Etikett gedruckt.",
       kCritical},
      {failure(Outcome::PrintNotStarted, "4711", "Müller-Weiß", "0815"),
       "Auftrag für Patient 4711 (Müller-Weiß) abgebrochen (Probennummer 0815): Der "
       "Druckbefehl konnte nicht gestartet werden. Es wurde kein Etikett gedruckt.",
       kCritical},
      {failure(Outcome::LabelMissing, "4711", "Müller-Weiß", "0815"),
       "Kein Etikett für Patient 4711 (Müller-Weiß) (Probennummer 0815): Das Etikett konnte "
       "nicht vom Labordienst geladen werden. Bitte das Etikett im Portal des Labors drucken.",
       kCritical},
      {failure(Outcome::PrintFailed, "4711", "Müller-Weiß", "0815", ExitStatus{3, {}}),
       "Etikett für Patient 4711 (Müller-Weiß) (Probennummer 0815) vielleicht nicht gedruckt: "
       "Das Druckprogramm endete mit Status 3.",
       kNormal},
      {failure(Outcome::PrintFailed, "4711", "", "0815", ExitStatus{{}, 9}),
       "Etikett für Patient 4711 (Probennummer 0815) vielleicht nicht gedruckt: Das "
       "Druckprogramm wurde durch Signal 9 beendet.",
       kNormal},
      {failure(Outcome::Refused),
       "Auftrag für Patient 4711 (Müller-Weiß) abgebrochen: Der Labordienst hat die Anfrage "
       "abgelehnt; bitte die Patientendaten prüfen. Der Auftrag wird erst beim nächsten Start "
       "erneut gesendet. Es wurde kein Etikett gedruckt.",
       kCritical},
      {failure(Outcome::Uncertain),
       "Auftrag für Patient 4711 (Müller-Weiß) abgebrochen: Auf die Anfrage kam keine lesbare "
       "Antwort. Der Labordienst hat vielleicht schon eine Probe angelegt: bitte im Portal des "
       "Labors prüfen. Der Auftrag wird erst beim nächsten Start erneut gesendet. Es wurde "
       "kein Etikett gedruckt.",
       kCritical},
      {failure(Outcome::PrintStillRunning, "4711", "Müller-Weiß", "0815"),
       "Etikett für Patient 4711 (Müller-Weiß) (Probennummer 0815) vielleicht nicht gedruckt: "
       "Das Druckprogramm lief nach 2 Minuten noch und wird nicht weiter abgewartet.",
       kNormal},
      {failure(Outcome::Undeletable, "", ""),
       "GDT-Datei erledigt, aber nicht löschbar: Sie wird nicht erneut bestellt. Bitte die "
       "Datei aus dem GDT-Verzeichnis entfernen.",
       kNormal},
      {failure(Outcome::Unreadable, "", ""),
       "Eine GDT-Datei konnte nicht gelesen werden: Es wurde kein Auftrag erteilt und kein "
       "Etikett gedruckt.",
       kCritical},
      {journal_failure(ErrorKind::StorageFull),
       "Auftrag für Patient 4711 (Müller-Weiß) nicht gesendet: Das Auftragsjournal "
       "korvani.journal ist nicht benutzbar (Datenträger voll). Der Auftrag wird erneut "
       "versucht. Es wurde kein Etikett gedruckt.",
       kCritical},
      {journal_failure(ErrorKind::FilesystemLoop),
       "Auftrag für Patient 4711 (Müller-Weiß) nicht gesendet: Das Auftragsjournal "
       "korvani.journal ist nicht benutzbar (keine gewöhnliche Datei). Der Auftrag wird erneut "
       "versucht. Es wurde kein Etikett gedruckt.",
       kCritical},
  };
  // The index is streamed with each expectation so that a failure names its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TrayNotification notification = failure_notification(cases[i].failure);
    EXPECT_EQ(notification.title, "W7Z Korvani") << "case " << i;
    EXPECT_EQ(notification.text, cases[i].text) << "case " << i;
    EXPECT_EQ(notification.urgency, cases[i].urgency) << "case " << i;
  }
}

// The patient as the file gave them: number and family name, either alone, or neither; the
// file's texts on one line.
TEST(FailureNotificationTest, PatientIsNamedByWhatTheFileGave) {
  // With the number alone there are no parentheses. With the name alone it takes the number's
  // place. With neither, "für Patient" is left out. Tab, line feed, carriage return and DEL each
  // become one space, keeping the notification on one line.
  const std::pair<OrderReport, std::string> cases[] = {
      {failure(Outcome::LabService, "4711", "Müller-Weiß"),
       "Auftrag für Patient 4711 (Müller-Weiß) abgebrochen: Der Labordienst"},
      {failure(Outcome::LabService, "4711", ""), "Auftrag für Patient 4711 abgebrochen: Der"},
      {failure(Outcome::LabService, "", "Meier\nSchulze"),
       "Auftrag für Patient Meier Schulze abgebrochen: Der"},
      {failure(Outcome::LabService, "", ""), "Auftrag abgebrochen: Der Labordienst"},
      {failure(Outcome::LabelMissing, "47\t11", "Meier\x7F", "08\r15"),
       "Kein Etikett für Patient 47 11 (Meier ) (Probennummer 08 15): Das"},
  };
  for (const auto& [report, start] : cases) {
    EXPECT_THAT(failure_notification(report).text, ::testing::StartsWith(start)) << start;
  }
}

// The staff find the file by its name, also one the practice software wrote in Latin-1.
TEST(FailureNotificationTest, UnreadableFileIsNamed) {
  // Only the file name is shown, never the "gdt" directory. A line feed in the name becomes a
  // space.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {std::filesystem::path("gdt") / "order.gdt", "order.gdt"},
      {std::filesystem::path("gdt") / path_from_text("Müller\n.gdt"), "Müller .gdt"},
  };
  for (const auto& [file, shown] : cases) {
    EXPECT_EQ(failure_notification(failure(Outcome::Unreadable, "", ""), file),
              (TrayNotification{"W7Z Korvani",
                                "Die GDT-Datei " + shown +
                                    " konnte nicht gelesen werden: Es wurde kein Auftrag erteilt "
                                    "und kein Etikett gedruckt.",
                                kCritical}))
        << shown;
  }
  // Only where a path holds raw bytes can it carry the Latin-1 byte FC. It is shown as the Unicode
  // replacement character rather than refused.
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    EXPECT_THAT(failure_notification(failure(Outcome::Unreadable, "", ""), "M\xFCller.gdt").text,
                ::testing::StartsWith("Die GDT-Datei M\uFFFDller.gdt konnte"));
  }
}

TEST(FailureNotificationTest, SummarySaysHowMany) {
  // One failure takes the singular wording, more take the plural. The critical flag alone decides
  // the urgency.
  EXPECT_EQ(summary_notification(1, false),
            (TrayNotification{"W7Z Korvani",
                              "Außerdem ist 1 weiterer Auftrag fehlgeschlagen (Einzelheiten in "
                              "korvani.log). Bitte prüfen, welche Etiketten fehlen.",
                              kNormal}));
  EXPECT_EQ(summary_notification(7, true).text,
            "Außerdem sind 7 weitere Aufträge fehlgeschlagen (Einzelheiten in korvani.log). "
            "Bitte prüfen, welche Etiketten fehlen.");
  EXPECT_EQ(summary_notification(7, true).urgency, kCritical);
}

// Every time point is start_ plus an offset, so "at 10min" means exactly ten minutes after the
// fixture was made.
class FailureNoticesTest : public ::testing::Test {
 protected:
  // The texts shown for one failed handling of `path` at `at` (after the test's start).
  std::vector<std::string> fail(const std::string& path, std::optional<FileIdentity> identity,
                                std::vector<OrderReport> failures, Clock::duration at) {
    std::vector<std::string> texts;
    for (const auto& notification : notices_.handled(path, identity, failures, start_ + at)) {
      texts.push_back(notification.text);
    }
    return texts;
  }
  // The short form: one lab service failure for patient `number`, which is critical.
  std::vector<std::string> fail(const std::string& path, std::optional<FileIdentity> identity,
                                Clock::duration at, std::string number = "4711") {
    return fail(path, identity, {failure(Outcome::LabService, number)}, at);
  }

  FailureNotices notices_;
  const Clock::time_point start_ = Clock::now();
  const FileIdentity file_{1, 2, 300, 4000};
};

// The repeat at exactly 10min is shown again, so a full `quiet` since the last notice ends the
// suppression. That notice restarts the quiet time, which hides the one at 11min.
TEST_F(FailureNoticesTest, TheSameFileFailingAgainUnchangedIsShownOnceInTenMinutes) {
  EXPECT_THAT(fail("a.gdt", file_, 0s), ElementsAre(text_for("4711")));
  // Its retries while monitoring.
  EXPECT_THAT(fail("a.gdt", file_, 1min), IsEmpty());
  EXPECT_THAT(fail("a.gdt", file_, 3min), IsEmpty());
  EXPECT_THAT(fail("a.gdt", file_, 9min + 59s), IsEmpty());
  EXPECT_THAT(fail("a.gdt", file_, 10min), ElementsAre(text_for("4711")));
  EXPECT_THAT(fail("a.gdt", file_, 11min), IsEmpty());
}

// A changed modified or number field makes another order under the same name, as does the same
// identity under another name. Here b.gdt at 2min opens a new window, and c.gdt at 3min is one
// whole window later, so it opens another. That is why 4 and 5 are both shown.
TEST_F(FailureNoticesTest, ANewFileIsANewOrder) {
  EXPECT_THAT(fail("a.gdt", file_, 0s), ElementsAre(text_for("4711")));
  // Written anew under the same name, another file put there, another name.
  FileIdentity rewritten = file_;
  rewritten.modified += 1;
  EXPECT_THAT(fail("a.gdt", rewritten, 1s, "1"), ElementsAre(text_for("1")));
  FileIdentity other = file_;
  other.number += 1;
  EXPECT_THAT(fail("a.gdt", other, 2s, "2"), ElementsAre(text_for("2")));
  EXPECT_THAT(fail("b.gdt", other, 2min, "3"), ElementsAre(text_for("3")));
  // A file that is gone after its handling cannot fail again; a later one is new.
  EXPECT_THAT(fail("c.gdt", std::nullopt, 3min, "4"), ElementsAre(text_for("4")));
  // A nullopt identity leaves nothing to match against, so the next failure under that name is
  // shown too.
  EXPECT_THAT(fail("c.gdt", std::nullopt, 3min + 1s, "5"), ElementsAre(text_for("5")));
}

// The notifications keep the order in which the handling gave its failures.
TEST_F(FailureNoticesTest, EveryFailedOrderOfOneHandlingIsShown) {
  const auto texts = fail("a.gdt", file_,
                          {failure(Outcome::LabelMissing, "1", "A", "10"),
                           failure(Outcome::PrintFailed, "2", "B", "20", ExitStatus{1, {}})},
                          0s);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("Patient 1 (A)"));
  EXPECT_THAT(texts[1], HasSubstr("Patient 2 (B)"));
}

// Files 1 to 3 at 1s, 2s and 3s fill the window, which starts at 1s, the first shown, not at
// start_.
TEST_F(FailureNoticesTest, MoreThanThreeInAMinuteEndInOneSummary) {
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(fail(std::to_string(i), file_, i * 1s, std::to_string(i)),
                ElementsAre(text_for(std::to_string(i))));
  }
  EXPECT_EQ(notices_.summary_due(), std::nullopt) << "nothing is held yet";
  for (int i = 4; i <= 6; ++i) {
    // 54s, 55s and 56s are still within the window, so all three are held, and held lasts until
    // 61s.
    EXPECT_THAT(fail(std::to_string(i), file_, 50s + i * 1s, std::to_string(i)), IsEmpty());
  }
  // The minute began with the first failure shown.
  EXPECT_EQ(notices_.summary_due(), start_ + 1s + 1min);
  // At 60s the window has not yet passed, so nothing is taken. At 61s the three held come out as
  // one critical summary, because lab service failures are critical.
  EXPECT_EQ(notices_.take_due_summary(start_ + 1min), std::nullopt);
  EXPECT_EQ(notices_.take_due_summary(start_ + 1s + 1min), summary_notification(3, true));
  EXPECT_EQ(notices_.summary_due(), std::nullopt);

  // A new minute: one by one again.
  EXPECT_THAT(fail("7", file_, 2min, "7"), ElementsAre(text_for("7")));
}

TEST_F(FailureNoticesTest, ASummaryDueComesBeforeTheNextFailure) {
  // Four at 0s: three are shown and the fourth is held as critical.
  for (int i = 1; i <= 4; ++i) fail(std::to_string(i), file_, 0s, std::to_string(i));
  // Print failures alone are no critical summary.
  const auto held = notices_.handled("5", file_, {failure(Outcome::PrintFailed)}, start_ + 1s);
  EXPECT_THAT(held, IsEmpty());
  // At 2min the summary due at 1min comes out first. It counts 2 held and is critical because one
  // held failure was. The new failure opens a fresh window and is shown at once.
  const auto shown =
      notices_.handled("8", file_, {failure(Outcome::LabService, "8")}, start_ + 2min);
  EXPECT_THAT(shown, ElementsAre(summary_notification(2, true),
                                 failure_notification(failure(Outcome::LabService, "8"))));
}

TEST_F(FailureNoticesTest, HeldPrintFailuresMakeANormalSummary) {
  // The fourth failure, a print failure, is held alone, so its summary is normal. take_summary
  // empties the held count, so a second call returns nullopt.
  for (int i = 1; i <= 3; ++i) fail(std::to_string(i), file_, 0s, std::to_string(i));
  notices_.handled("4", file_, {failure(Outcome::PrintFailed)}, start_);
  EXPECT_EQ(notices_.take_summary(), summary_notification(1, false));
  EXPECT_EQ(notices_.take_summary(), std::nullopt);
}

// The notifier with its thread: what is due at once is shown within the report, the summary
// when its minute has passed, or when the notifier goes.
class FailureNotifierTest : public ::testing::Test {
 protected:
  FailureNotifier::Show recorder() {
    // The recorder locks because it is called both from report's caller and from the notifier's
    // thread. notify_all wakes wait_for_count.
    return [this](TrayNotification notification) {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(notification.text));
      changed_.notify_all();
    };
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The ten-second bound turns a summary that never comes into a failed assertion instead of a
    // hung test.
    return changed_.wait_for(lock, 10s, [&] { return shown_.size() >= count; });
  }
  // Five distinct files and identities, so none counts as a repeat: three are shown and two are
  // held.
  void report_five(FailureNotifier& notifier) {
    for (int i = 1; i <= 5; ++i) {
      notifier.report(std::to_string(i), FileIdentity{1, static_cast<std::uint64_t>(i), 0, 0},
                      {failure(Outcome::LabService, std::to_string(i))});
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> shown_;
};

TEST_F(FailureNotifierTest, SummaryComesWhenItsWindowHasPassed) {
  // A 100ms window makes the summary due soon after the reports. The three singles are already
  // shown when report returns; the fourth notification can only come from the notifier's thread.
  FailureNotifier notifier(recorder(), FailureNotices({10min, 100ms, 3}));
  report_five(notifier);
  EXPECT_EQ(shown().size(), 3u) << "the first three are shown as they are reported";
  ASSERT_TRUE(wait_for_count(4));
  EXPECT_EQ(shown().back(), summary_notification(2, true).text);
}

TEST_F(FailureNotifierTest, SummaryStillHeldIsShownAtTheEnd) {
  {
    // A one-hour window keeps the summary from becoming due during the test. Leaving the block
    // destroys the notifier, which shows the two still held as the fourth text.
    FailureNotifier notifier(recorder(), FailureNotices({10min, 1h, 3}));
    report_five(notifier);
    EXPECT_EQ(shown().size(), 3u);
  }
  EXPECT_THAT(shown(), ElementsAre(text_for("1"), text_for("2"), text_for("3"),
                                   summary_notification(2, true).text));
}

}  // namespace
}  // namespace viduvorori
