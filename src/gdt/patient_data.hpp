#pragma once
// What the GDT reading hands to whoever completes the order (the callback the file handling
// is given): the patient, and how the order ended.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "gdt/outcome.hpp"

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

// Completes the sample order of one patient; the file handling waits for it.
using CompleteOrder = std::function<Outcome(PatientData)>;

}  // namespace viduvorori
