/*
 * Checks the tooltip status model with a table of event sequences, each replayed on a fresh model.
 * Every case checks the warning flag and the exact tooltip, and checks that the family name never
 * appears. A second test feeds an overlong patient number made of non-BMP characters. It checks
 * that the tooltip is cut on a character boundary and ends within one unit of the limit.
 */
#include "desktop/tray_status.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace viduvorori {
namespace {

// Every report carries a family name, so each case can check that the name never reaches the
// tooltip. An empty number selects the wording that names no patient.
OrderReport failure(Outcome shortfall, std::string number = "4711") {
  return {
      .shortfall = shortfall, .patient_number = std::move(number), .family_name = "Müller-Weiß"};
}

TEST(TrayStatusModel, EventsToIconAndTooltip) {
  using Event = std::function<void(TrayStatusModel&)>;
  // Event builders. retry sets the waiting count and the next attempt's time, and failed always
  // reports its failure at 10:40, which is why every failure line ends in "(10:40)".
  const auto retry = [](std::size_t count, int hour, int minute) -> Event {
    return [=](TrayStatusModel& m) { m.retries_waiting(count, {hour, minute}); };
  };
  const auto failed = [](OrderReport f) -> Event {
    return [f](TrayStatusModel& m) { m.handling_failed(f, {10, 40}); };
  };
  const Event success = [](TrayStatusModel& m) { m.handling_succeeded(); };
  const std::string plain = "W7Z Korvani";
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool warning;
    std::string tooltip;
  };
  // The later cases pin down how retries and failures interact. A success clears a failure but not
  // a waiting retry. Once the waits end, a failure that still stands is shown again. A success
  // followed by a zero count clears the warning.
  const Case cases[] = {
      {"nothing happened", {}, false, plain},
      {"a success", {success}, false, plain},
      {"a retry scheduled",
       {failed(failure(Outcome::LabService)), retry(1, 10, 42)},
       true,
       "W7Z Korvani\n1 Auftrag wartet auf den Labordienst (nächster Versuch 10:42)"},
      {"two retries",
       {retry(2, 9, 5)},
       true,
       "W7Z Korvani\n2 Aufträge warten auf den Labordienst (nächster Versuch 09:05)"},
      {"the retry goes through",
       {failed(failure(Outcome::LabService)), retry(1, 10, 42), success, retry(0, 0, 0)},
       false,
       plain},
      {"a print failed",
       {failed(failure(Outcome::PrintFailed))},
       true,
       "W7Z Korvani\nEtikett für Patient 4711 nicht gedruckt (10:40)"},
      {"a print program missing",
       {failed(failure(Outcome::PrintNotStarted))},
       true,
       "W7Z Korvani\nEtikett für Patient 4711 nicht gedruckt (10:40)"},
      {"a label not stored",
       {failed(failure(Outcome::LabelNotStored))},
       true,
       "W7Z Korvani\nEtikett für Patient 4711 nicht gespeichert (10:40)"},
      {"a label not handed out",
       {failed(failure(Outcome::LabelMissing))},
       true,
       "W7Z Korvani\nEtikett für Patient 4711 nicht erhalten (10:40)"},
      {"an unreadable file",
       {failed(failure(Outcome::Unreadable))},
       true,
       "W7Z Korvani\nGDT-Datei nicht lesbar (10:40)"},
      {"the lab service not reached",
       {failed(failure(Outcome::LabService))},
       true,
       "W7Z Korvani\nLabordienst hat den Auftrag für Patient 4711 nicht angenommen (10:40)"},
      {"the lab service refused",
       {failed(failure(Outcome::Refused))},
       true,
       "W7Z Korvani\nLabordienst hat den Auftrag für Patient 4711 nicht angenommen (10:40)"},
      {"no reply that could be read",
       {failed(failure(Outcome::Uncertain))},
       true,
       "W7Z Korvani\nKeine Antwort des Labordienstes für Patient 4711: Portal prüfen (10:40)"},
      {"a print program still running",
       {failed(failure(Outcome::PrintStillRunning))},
       true,
       "W7Z Korvani\nEtikett für Patient 4711 nicht gedruckt (10:40)"},
      {"a done file not deleted",
       {failed(failure(Outcome::Undeletable, ""))},
       true,
       "W7Z Korvani\nGDT-Datei erledigt, aber nicht löschbar (10:40)"},
      {"an order without a patient number",
       {failed(failure(Outcome::LabelNotStored, ""))},
       true,
       "W7Z Korvani\nEtikett für Auftrag nicht gespeichert (10:40)"},
      {"a failure, then the next order succeeds",
       {failed(failure(Outcome::PrintFailed)), success},
       false,
       plain},
      {"a retry still waits after another order succeeded",
       {retry(1, 10, 42), failed(failure(Outcome::PrintFailed)), success},
       true,
       "W7Z Korvani\n1 Auftrag wartet auf den Labordienst (nächster Versuch 10:42)"},
      {"the waits end while a failure stands",
       {retry(1, 10, 42), failed(failure(Outcome::PrintFailed)), retry(0, 0, 0)},
       true,
       "W7Z Korvani\nEtikett für Patient 4711 nicht gedruckt (10:40)"},
  };
  for (const auto& c : cases) {
    // A new model for each case, so events from one case cannot carry over into the next.
    TrayStatusModel model;
    for (const auto& event : c.events) event(model);
    const TrayStatus status = model.status();
    EXPECT_EQ(status.warning, c.warning) << c.name;
    EXPECT_EQ(status.tooltip, c.tooltip) << c.name;
    // The patient is named by number alone; the family name must not appear in any case.
    EXPECT_EQ(status.tooltip.find("Müller"), std::string::npos) << c.name;
  }
}

TEST(TrayStatusModel, TheTooltipStaysWithinItsUnits) {
  TrayStatusModel model;
  // A patient number as long as a file may make it, of characters outside the BMP.
  std::string number;
  // One hundred emoji, each four bytes and two UTF-16 units. The test's bounds below require the
  // cut to fall inside this run.
  for (int i = 0; i < 100; ++i) number += "😀";
  model.handling_failed(failure(Outcome::PrintFailed, number), {10, 40});
  const std::string tooltip = model.status().tooltip;
  std::size_t units = 0;
  // Counts the units again with the same lead-byte rule as cut_to_utf16_units, independently of
  // it.
  for (std::size_t i = 0; i < tooltip.size();) {
    const auto lead = static_cast<unsigned char>(tooltip[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Fails if the last character's bytes run past the end, which would mean the cut landed
    // mid-character.
    ASSERT_LE(i + bytes, tooltip.size()) << "a character cut in half";
    units += bytes == 4 ? 2 : 1;
    i += bytes;
  }
  EXPECT_LE(units, kTooltipUtf16Units);
  // Each emoji takes two units, so the cut may stop one unit short when only one unit is left.
  EXPECT_GE(units, kTooltipUtf16Units - 1);  // a pair does not fit into the last unit
  // The title, the newline and the start of the failure line survive the cut; only the number is
  // shortened.
  EXPECT_TRUE(tooltip.starts_with("W7Z Korvani\nEtikett für Patient 😀"));
}

}  // namespace
}  // namespace viduvorori
