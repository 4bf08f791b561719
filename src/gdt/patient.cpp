// The patient's master data, taken from the sentences or from the flat list of lines.

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace viduvorori {

namespace {

// The identifiers the look-ups search for: an object that has an identifier is matched by it
// alone, and an object without one by its object id (see find_object_in).
constexpr std::string_view kMasterDataSentence = "6301";
constexpr std::string_view kPatientAttribute = "8145";
constexpr std::string_view kPatientObject = "Obj_0045";
constexpr std::string_view kPersonAttribute = "8147";
constexpr std::string_view kPersonObject = "Obj_0047";
constexpr std::string_view kPatientNumber = "3000";
constexpr std::string_view kGivenName = "3102";
constexpr std::string_view kFamilyName = "3101";
constexpr std::string_view kSex = "3110";
constexpr std::string_view kBirthday = "3103";

// The patient fields as found, before any mapping.
struct PatientTexts {
  // Absent texts become empty strings, except the birthday, which stays optional so that an absent
  // birthday logs as absent and an empty one logs as Some("").
  std::string patient_number;
  std::string given_name;
  std::string family_name;
  std::string sex;
  std::optional<std::string> birthday;

  // Enough to tell the lab who the sample is for.
  bool identifies_patient() const {
    // A patient number alone is enough; otherwise both names are needed, so a family name "Doe"
    // with no given name identifies nobody, and an empty text counts as missing.
    return !patient_number.empty() || (!given_name.empty() && !family_name.empty());
  }
};

// Lookup is any callable from an identifier to an optional text, so the same field list serves
// both the sentence reading and the flat reading.
template <class Lookup>
PatientTexts look_up_patient(const Lookup& lookup) {
  return PatientTexts{
      lookup(kPatientNumber).value_or(""),
      lookup(kGivenName).value_or(""),
      lookup(kFamilyName).value_or(""),
      lookup(kSex).value_or(""),
      lookup(kBirthday),
  };
}

// Logs the texts as found, before mapping, so the log shows "W" or "2" rather than the Sex they
// became.
void log_patient(const PatientTexts& texts) {
  log_info("Patient number: {}", dbg(texts.patient_number));
  log_info("Given name:     {}", dbg(texts.given_name));
  log_info("Family name:    {}", dbg(texts.family_name));
  log_info("Sex:            {}", dbg(texts.sex));
  log_info("Birthday:       {}", dbg(texts.birthday));
}

enum class SexDigits { Accepted, Rejected };

// Only a text of exactly one character is mapped, so "MM", "M " and "" are Unknown, and lower case
// letters are never mapped; '1' and '2' map only when digits are Accepted.
Sex map_sex(std::string_view text, SexDigits digits) {
  if (text.size() != 1) return Sex::Unknown;
  const bool accept_digits = digits == SexDigits::Accepted;
  switch (text[0]) {
    case 'M':
      return Sex::Male;
    case 'W':
      return Sex::Female;
    case 'D':
      return Sex::Diverse;
    case '1':
      return accept_digits ? Sex::Male : Sex::Unknown;
    case '2':
      return accept_digits ? Sex::Female : Sex::Unknown;
    default:
      return Sex::Unknown;
  }
}

// A birthday that does not parse becomes no birthday rather than an error: the order still goes
// out.
PatientData to_patient_data(PatientTexts texts, SexDigits digits) {
  const Sex sex = map_sex(texts.sex, digits);
  const auto birthday = texts.birthday ? parse_birthday(*texts.birthday) : std::nullopt;
  return PatientData{std::move(texts.patient_number), std::move(texts.given_name),
                     std::move(texts.family_name), birthday, sex};
}

// The object `find_object` copies out, in place: the handling only looks at it, and an object
// may hold a great many fields.
const Object* find_object_in(const std::vector<Element>& content, std::string_view identifier,
                             std::string_view object_id) {
  // Looks only at the direct elements, in order, and returns the first match, so an object nested
  // one level deeper is never found.
  for (const Element& element : content) {
    const Object* object = element.object();
    if (object == nullptr) continue;
    // An object with an identifier is judged by it alone: identifier "8146" with object id
    // "Obj_0045" does not match.
    const bool matches =
        object->identifier ? *object->identifier == identifier : object->object_id == object_id;
    if (matches) return object;
  }
  return nullptr;
}

// A null pointer means nothing was found; otherwise the caller gets its own copy of the object.
std::optional<Object> copy_of(const Object* object) {
  if (object == nullptr) return std::nullopt;
  return *object;
}

}  // namespace

std::optional<Object> find_object(const Sentence& sentence, std::string_view identifier,
                                  std::string_view object_id) {
  return copy_of(find_object_in(sentence.content, identifier, object_id));
}

std::optional<Object> find_object(const Object& object, std::string_view identifier,
                                  std::string_view object_id) {
  return copy_of(find_object_in(object.content, identifier, object_id));
}

// Returns the first direct field with the identifier; fields inside nested objects are not looked
// at, and an empty field gives "", not nullopt.
std::optional<std::string> find_field(const Object& object, std::string_view identifier) {
  for (const Element& element : object.content) {
    const Field* field = element.field();
    if (field != nullptr && field->identifier == identifier) return field->content;
  }
  return std::nullopt;
}

// Takes the first matching line of the whole list, whatever sentence it sits in.
std::optional<std::string> find_line_field(const std::vector<FieldLine>& lines,
                                           std::string_view identifier) {
  for (const FieldLine& line : lines) {
    if (line.field.identifier == identifier) return line.field.content;
  }
  return std::nullopt;
}

// Accepts exactly eight ASCII digits, year first, so signs, spaces, dashes and day-first texts all
// fail the length or digit check.
std::optional<std::chrono::year_month_day> parse_birthday(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  int value[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value[i] = text[i] - '0';
  }
  // "19800229" gives year 1980, month 2 and day 29.
  const int year = value[0] * 1000 + value[1] * 100 + value[2] * 10 + value[3];
  const unsigned month = static_cast<unsigned>(value[4] * 10 + value[5]);
  const unsigned day = static_cast<unsigned>(value[6] * 10 + value[7]);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  // Rejects dates that do not exist, such as 19810229 or a month of 13, while a year as small as
  // 0001 still passes.
  if (!date.ok()) return std::nullopt;
  return date;
}

Outcome handle_sentences(const std::vector<Sentence>& sentences,
                         const CompleteOrder& complete_order) {
  // Sentences of another type, or without patient, person or identification, are logged and
  // skipped; they never end the handling.
  for (const Sentence& sentence : sentences) {
    if (sentence.sentence_type != kMasterDataSentence) {
      log_warn("Unexpected sentence: {}", log_text(sentence.sentence_type));
      log_info("Content: {}", dbg(sentence.content));
      continue;
    }
    log_debug("Stammdaten: {}", dbg(sentence));

    const Object* patient = find_object_in(sentence.content, kPatientAttribute, kPatientObject);
    if (patient == nullptr) {
      log_warn("No patient found");
      continue;
    }
    log_debug("Patient: {}", dbg(*patient));

    const Object* person = find_object_in(patient->content, kPersonAttribute, kPersonObject);
    if (person == nullptr) {
      log_warn("No person inside patient!");
      continue;
    }

    // Fields are taken from the person object only: a patient number placed beside it in the
    // patient object is not seen.
    PatientTexts texts = look_up_patient(
        [&](std::string_view identifier) { return find_field(*person, identifier); });
    if (!texts.identifies_patient()) {
      log_warn("Got neither patient number of name!");
      continue;
    }
    log_debug("Person: {}", dbg(person->content));
    log_patient(texts);

    // The orders of the patients before it are done: whoever completes the orders keeps
    // them from being ordered again when the file is handled again.
    const Outcome outcome = complete_order(to_patient_data(std::move(texts), SexDigits::Rejected));
    // The first order that does not end Finished ends the handling with its outcome; later
    // sentences are not looked at.
    if (outcome != Outcome::Finished) return outcome;
  }
  // Also Finished when no sentence led to an order.
  return Outcome::Finished;
}

Outcome handle_field_lines(const std::vector<FieldLine>& lines,
                           const CompleteOrder& complete_order) {
  // At most one order: each field is its first occurrence anywhere in the lines, so different
  // blocks can contribute to one patient.
  PatientTexts texts = look_up_patient(
      [&](std::string_view identifier) { return find_line_field(lines, identifier); });
  if (!texts.identifies_patient()) {
    log_warn("Got neither patient number of name!");
    // Without a patient there is nothing to order, so the file counts as done.
    return Outcome::Finished;
  }
  log_patient(texts);
  // The flat reading also maps the digits 1 and 2 for sex.
  return complete_order(to_patient_data(std::move(texts), SexDigits::Accepted));
}

}  // namespace viduvorori
