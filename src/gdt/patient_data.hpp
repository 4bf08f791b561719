#pragma once
// What the GDT reading hands to whoever completes the order (the callback the file handling
// is given): the patient, and how the order ended.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace viduvorori {

// The patient's sex as the GDT file gives it.
enum class Sex { Unknown, Diverse, Female, Male };

struct PatientData {
  std::string patient_number;
  std::string given_name;
  std::string family_name;
  std::optional<std::chrono::year_month_day> birthday;
  Sex sex = Sex::Unknown;

  friend bool operator==(const PatientData&, const PatientData&) = default;
};

// How an order ended. Either abandonment leaves the GDT file that carried the order where
// it is; they differ in whether the lab service already issued a sample for it.
enum class OrderOutcome {
  Completed,              // the order ran to its end (a failed PDF download included)
  AbandonedBeforeSample,  // no sample number was received: asking again orders nothing twice
  Abandoned,              // it could not go on after the lab service issued a sample
};

// Whether the order was abandoned, at whichever step.
constexpr bool is_abandoned(OrderOutcome outcome) { return outcome != OrderOutcome::Completed; }

// Completes the sample order of one patient; the file handling waits for it.
using CompleteOrder = std::function<OrderOutcome(PatientData)>;

}  // namespace viduvorori
