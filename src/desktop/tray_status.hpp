#pragma once
// What the tray icon shows of the program's state: the normal icon and the plain tooltip
// "W7Z Korvani", or, while orders wait for a retry or after a handling fell short, the warning
// icon and a second tooltip line in German saying what is wrong. Portable: the main task feeds
// it events, the tray shows its status.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/failure_notices.hpp"
#include "desktop/tray.hpp"
#include "gdt/gdt.hpp"
#include "support/program_title.hpp"

namespace viduvorori {

// A moment on the local wall clock, as the staff read it.
struct ClockTime {
  int hour = 0;
  int minute = 0;
};

class TrayStatusModel {
 public:
  // The orders now waiting for a retry, and when the next one is tried (`count` 0: none).
  void retries_waiting(std::size_t count, ClockTime next_attempt);
  // A handling fell short at `at` (its first failure is shown).
  void handling_failed(const OrderReport& failure, ClockTime at);
  // A handling ended with every label printed.
  void handling_succeeded();

  // Warning while an order waits for a retry or the last handling failed. The second line
  // names the patient by number alone: never a given name, a birthday or the token.
  TrayStatus status() const;

 private:
  std::size_t waiting_ = 0;
  ClockTime next_attempt_;
  std::optional<std::string> failure_line_;
};

// Feeds the model from what the main task sees, and hands each new status to `show` (the
// tray). Used by the main task alone.
class TrayStatusKeeper {
 public:
  using Show = std::function<void(TrayStatus)>;
  using LocalClock = std::function<ClockTime(std::chrono::system_clock::time_point)>;

  TrayStatusKeeper(Show show, LocalClock local_clock)
      : show_(std::move(show)), local_clock_(std::move(local_clock)) {}

  // After each handling: its outcome and the failures it reported.
  void after_handling(Outcome outcome, const std::vector<OrderReport>& failures);
  // After a change of the files waiting for another attempt: how many wait, and when the
  // next of them is due (nullopt: none).
  void retries_changed(std::size_t waiting,
                       std::optional<std::chrono::steady_clock::time_point> next_due);

 private:
  void show_if_changed();

  Show show_;
  LocalClock local_clock_;
  TrayStatusModel model_;
  TrayStatus shown_{false, kProgramTitle};
};

// `text` cut to at most `units` UTF-16 units, on a character boundary (valid UTF-8 in, out).
std::string cut_to_utf16_units(std::string text, std::size_t units);

}  // namespace viduvorori
