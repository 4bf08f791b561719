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

// How an order ended. Any abandonment leaves the GDT file that carried the order where it
// is; they differ in what taking the order up again would do.
enum class OrderOutcome {
  Completed,              // the order ran to its end (a failed PDF download included)
  AbandonedBeforeSample,  // no sample was issued: asking again orders nothing twice
  AbandonedResumable,     // the lab issued a sample, which the order journal holds: taking
                          // the order up again goes on from where it stopped, with no new one
  Abandoned,              // the lab issued a sample that cannot be taken up again (the journal
                          // could not be written): only the next start takes the file up
  Uncertain,              // the request went out and no reply that could be read came back:
                          // the lab may have issued a sample, so nothing asks again by itself
  Refused,                // the lab refused the request as it stands (a 4xx status): asking
                          // again would be refused again
};

// Whether the order was abandoned, at whichever step.
constexpr bool is_abandoned(OrderOutcome outcome) { return outcome != OrderOutcome::Completed; }

// Completes the sample order of one patient; the file handling waits for it.
using CompleteOrder = std::function<OrderOutcome(PatientData)>;

}  // namespace viduvorori
