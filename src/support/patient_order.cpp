/*
 * Maps each Sex value to its fixed uppercase name.
 */
#include "support/patient_order.hpp"

namespace viduvorori {

std::string_view sex_text(Sex sex) {
  switch (sex) {
    case Sex::Unknown: return "UNKNOWN";
    case Sex::Diverse: return "DIVERSE";
    case Sex::Female: return "FEMALE";
    case Sex::Male: return "MALE";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

}  // namespace viduvorori
