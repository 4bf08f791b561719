/*
 * Tests the patient look-ups, the birthday parsing and the two readings of a GDT file, the
 * structured one over sentences and objects and the flat one over field lines. Helpers build
 * elements, sentences and field lines; OrderRecorder stands in for whoever completes the order,
 * keeping each patient handed over and answering with a chosen outcome; LogCapture checks what was
 * logged. The structured tests nest a person object inside a patient object inside a master-data
 * sentence, as handle_sentences expects, and check both what is ordered and which warnings say why
 * nothing was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using viduvorori::testing::CapturedRecord;
using viduvorori::testing::LogCapture;
using namespace std::chrono_literals;

Element field(std::string identifier, std::string content) {
  return Element{Field{std::move(identifier), std::move(content)}};
}

// The attribute is set to the object id only when an identifier is given, so object(std::nullopt,
// ...) has neither and can only be matched by its object id.
Element object(std::optional<std::string> identifier, std::string object_id,
               std::vector<Element> content) {
  std::optional<std::string> attribute;
  if (identifier) attribute = object_id;
  return Element{Object{std::move(identifier), std::move(attribute), std::move(object_id),
                        std::move(content)}};
}

// A master-data sentence whose person object holds `person`.
Sentence master_data(std::vector<Element> person) {
  // The leading field puts the patient object at content[1], so the look-ups must step over a
  // field; the log test below indexes by that.
  return Sentence{"6301",
                  {field("9218", "03.50"),
                   object("8145", "Obj_0045", {object("8147", "Obj_0047", std::move(person))})}};
}

// Records the orders and answers each with `outcome`.
struct OrderRecorder {
  // Each patient handed over, in call order.
  std::vector<PatientData> orders;
  // Every call answers with this; setting Kept makes a handling stop after its first order.
  Outcome outcome = Outcome::Finished;

  // The callback keeps a pointer to the recorder, so the recorder must outlive every call made
  // through it.
  CompleteOrder callback() {
    return [this](PatientData patient) {
      orders.push_back(std::move(patient));
      return outcome;
    };
  }
};

std::vector<FieldLine> lines_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<FieldLine> lines;
  for (const auto& [identifier, content] : fields) {
    // The second value of FieldLine is not read by find_line_field or handle_field_lines, which
    // use only the field.
    lines.push_back(FieldLine{Field{identifier, content}, content.size() + 9});
  }
  return lines;
}

// ---------------------------------------------------------------------------------------
// Look-ups

TEST(FindObject, MatchesByAttributeElseByObjectId) {
  struct Case {
    std::vector<Element> content;
    // nullopt when nothing should be found.
    std::optional<std::string> found_id;  // object_id of the object found
  };
  const Case cases[] = {
      {{object("8145", "Obj_0045", {})}, "Obj_0045"},
      {{object("8145", "Other", {})}, "Other"},              // attribute decides
      {{object(std::nullopt, "Obj_0045", {})}, "Obj_0045"},  // no attribute: the id
      {{object("8146", "Obj_0045", {})}, std::nullopt},      // another attribute
      {{object(std::nullopt, "Obj_0046", {})}, std::nullopt},
      {{field("8145", "Obj_0045")}, std::nullopt},  // fields are not objects
      {{object(std::nullopt, "A", {object("8145", "Obj_0045", {})})}, std::nullopt},  // deeper
      {{field("3000", "1"), object("8145", "First", {}), object(std::nullopt, "Obj_0045", {})},
       "First"},
      {{}, std::nullopt},
  };
  // Each case runs through both overloads, over a sentence and over an object holding the same
  // content, and both must agree.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Sentence sentence{"6301", cases[i].content};
    const Object container{std::nullopt, std::nullopt, "C", cases[i].content};
    for (const auto& found :
         {find_object(sentence, "8145", "Obj_0045"), find_object(container, "8145", "Obj_0045")}) {
      EXPECT_EQ(found ? std::optional(found->object_id) : std::nullopt, cases[i].found_id)
          << "case " << i;
    }
  }
}

TEST(FindField, TakesTheFirstDirectField) {
  // "3101" appears twice and "3102" only inside a nested object, so only the first direct field
  // counts.
  const Object person{std::nullopt,
                      std::nullopt,
                      "Obj_0047",
                      {field("3101", "First"), object(std::nullopt, "X", {field("3102", "Deep")}),
                       field("3101", "Second"), field("3103", "")}};
  EXPECT_EQ(find_field(person, "3101"), "First");
  EXPECT_EQ(find_field(person, "3102"), std::nullopt);
  EXPECT_EQ(find_field(person, "3103"), "");
  EXPECT_EQ(find_field(person, "310"), std::nullopt);
}

TEST(FindLineField, TakesTheFirstLineOfTheFile) {
  // The duplicate "3101" checks that the first line wins; the empty "3000" checks that an empty
  // field is found, not treated as absent.
  const auto lines = lines_of({{"8000", "6301"}, {"3101", "A"}, {"3101", "B"}, {"3000", ""}});
  EXPECT_EQ(find_line_field(lines, "3101"), "A");
  EXPECT_EQ(find_line_field(lines, "3000"), "");
  EXPECT_EQ(find_line_field(lines, "3102"), std::nullopt);
}

TEST(ParseBirthday, AcceptsOnlyYearMonthDayOfARealDate) {
  const std::pair<std::string, std::optional<std::chrono::year_month_day>> cases[] = {
      {"19800229", 1980y / 2 / 29}, {"20240101", 2024y / 1 / 1},
      {"00010101", 1y / 1 / 1},     {"19810229", std::nullopt},  // no such day
      {"19801301", std::nullopt},   {"19800100", std::nullopt},
      {"01021970", std::nullopt},  // day first
      {"", std::nullopt},           {"1980022", std::nullopt},
      {"198002290", std::nullopt},  {"1980-2-29", std::nullopt},
      {"+1980229", std::nullopt},   {" 1980022", std::nullopt},
      {"1980022 ", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parse_birthday(cases[i].first), cases[i].second) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------
// Structured reading

TEST(HandleSentences, HandsOverThePersonAndLogsIt) {
  // Without a filter, debug records are captured too, so the three debug lines are part of the
  // expected list.
  LogCapture capture;
  OrderRecorder recorder;
  const std::vector<Sentence> sentences{
      master_data({field("3000", "42"), field("3101", "M\u00FCller"), field("3102", "J\u00FCrgen"),
                   field("3103", "19800229"), field("3110", "W")})};
  EXPECT_EQ(handle_sentences(sentences, recorder.callback()), Outcome::Finished);
  EXPECT_THAT(recorder.orders, ElementsAre(PatientData{"42", "J\u00FCrgen", "M\u00FCller",
                                                       1980y / 2 / 29, Sex::Female}));

  const auto& sentence = sentences[0];
  // content[1], because master_data puts a field first; the person is the patient's only element.
  const Object& patient = *sentence.content[1].object();
  const Object& person = *patient.content[0].object();
  const std::string v = "viduvorori";
  EXPECT_THAT(capture.records(),
              ElementsAre(CapturedRecord{Level::Debug, v, "Stammdaten: " + debug_form(sentence)},
                          CapturedRecord{Level::Debug, v, "Patient: " + debug_form(patient)},
                          CapturedRecord{Level::Debug, v, "Person: " + debug_form(person.content)},
                          CapturedRecord{Level::Info, v, "Patient number: \"42\""},
                          CapturedRecord{Level::Info, v, "Given name:     \"J\u00FCrgen\""},
                          CapturedRecord{Level::Info, v, "Family name:    \"M\u00FCller\""},
                          CapturedRecord{Level::Info, v, "Sex:            \"W\""},
                          CapturedRecord{Level::Info, v, "Birthday:       Some(\"19800229\")"}));
  // Checks the debug form of the person's content, which the expected "Person: " record is built
  // from.
  EXPECT_THAT(debug_form(person.content),
              ::testing::StartsWith("[Field(Field { identifier: \"3000\""));
}

TEST(HandleSentences, MapsSexLettersOnly) {
  // In a sentence, '1' and '2' stay Unknown; the flat reading maps them.
  const std::pair<std::string, Sex> cases[] = {
      {"M", Sex::Male},     {"W", Sex::Female},   {"D", Sex::Diverse}, {"1", Sex::Unknown},
      {"2", Sex::Unknown},  {"m", Sex::Unknown},  {"w", Sex::Unknown}, {"F", Sex::Unknown},
      {"MM", Sex::Unknown}, {"M ", Sex::Unknown}, {"", Sex::Unknown},  {"X", Sex::Unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    OrderRecorder recorder;
    handle_sentences({master_data({field("3000", "1"), field("3110", cases[i].first)})},
                     recorder.callback());
    ASSERT_EQ(recorder.orders.size(), 1u) << "case " << i;
    EXPECT_EQ(recorder.orders[0].sex, cases[i].second) << "case " << i;
  }
}

TEST(HandleSentences, NeedsPatientNumberOrBothNames) {
  struct Case {
    std::vector<Element> person;
    std::optional<PatientData> order;
  };
  // Empty texts count as missing, and texts are not trimmed: " 7 " is ordered as found.
  const Case cases[] = {
      {{field("3000", "7")}, PatientData{"7", "", "", std::nullopt, Sex::Unknown}},
      {{field("3101", "Doe"), field("3102", "Jane")},
       PatientData{"", "Jane", "Doe", std::nullopt, Sex::Unknown}},
      {{field("3101", "Doe")}, std::nullopt},
      {{field("3102", "Jane")}, std::nullopt},
      {{field("3000", ""), field("3101", "Doe"), field("3102", "")}, std::nullopt},
      {{}, std::nullopt},
      // Texts are handed over as found.
      {{field("3000", " 7 "), field("3103", "")},
       PatientData{" 7 ", "", "", std::nullopt, Sex::Unknown}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // At Warn, a successful order must log nothing, and a refused one exactly the one warning.
    LogCapture capture(LevelFilter::Warn);
    OrderRecorder recorder;
    handle_sentences({master_data(cases[i].person)}, recorder.callback());
    if (cases[i].order) {
      EXPECT_THAT(recorder.orders, ElementsAre(*cases[i].order)) << "case " << i;
      EXPECT_THAT(capture.messages(), IsEmpty()) << "case " << i;
    } else {
      EXPECT_THAT(recorder.orders, IsEmpty()) << "case " << i;
      EXPECT_THAT(capture.messages(), ElementsAre("Got neither patient number of name!"))
          << "case " << i;
    }
  }
}

TEST(HandleSentences, SkipsWhatIsNotAPatient) {
  struct Case {
    Sentence sentence;
    // The Info filter leaves out the debug records of the sentences that get further.
    std::vector<std::string> messages;  // at info and above
  };
  const Case cases[] = {
      {Sentence{"6311", {field("3000", "1")}},
       {"Unexpected sentence: 6311",
        "Content: [Field(Field { identifier: \"3000\", content: \"1\" })]"}},
      {Sentence{"6301", {field("3000", "1")}}, {"No patient found"}},
      {Sentence{"6301", {object("8146", "Obj_0045", {})}}, {"No patient found"}},
      {Sentence{"6301", {object("8145", "Obj_0045", {field("3000", "1")})}},
       {"No person inside patient!"}},
      // The patient number must be in the person object.
      {Sentence{"6301",
                {object("8145", "Obj_0045",
                        {field("3000", "1"), object("8147", "Obj_0047", {field("3101", "Doe")})})}},
       {"Got neither patient number of name!"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LogCapture capture(LevelFilter::Info);
    OrderRecorder recorder;
    // Every case ends Finished: skipping a sentence is not a failure of the file.
    EXPECT_EQ(handle_sentences({cases[i].sentence}, recorder.callback()), Outcome::Finished);
    EXPECT_THAT(recorder.orders, IsEmpty()) << "case " << i;
    EXPECT_EQ(capture.messages(), cases[i].messages) << "case " << i;
  }
}

TEST(HandleSentences, FindsPatientAndPersonByEitherRule) {
  // The patient object is found by its attribute despite an unexpected object id, and the person
  // object by its object id, having no attribute.
  const Sentence sentence{"6301",
                          {object("8145", "Obj_9999",
                                  {object(std::nullopt, "Obj_0047",
                                          {field("3000", "5"), field("3103", "20000101")})})}};
  OrderRecorder recorder;
  handle_sentences({sentence}, recorder.callback());
  EXPECT_THAT(recorder.orders, ElementsAre(PatientData{"5", "", "", 2000y / 1 / 1, Sex::Unknown}));
}

TEST(HandleSentences, OneOrderPerSentenceInFileOrder) {
  OrderRecorder recorder;
  // The sentence of another type between them is skipped and does not stop the second order.
  const std::vector<Sentence> sentences{master_data({field("3000", "1")}), Sentence{"6311", {}},
                                        master_data({field("3000", "2")})};
  EXPECT_EQ(handle_sentences(sentences, recorder.callback()), Outcome::Finished);
  ASSERT_EQ(recorder.orders.size(), 2u);
  EXPECT_EQ(recorder.orders[0].patient_number, "1");
  EXPECT_EQ(recorder.orders[1].patient_number, "2");
}

TEST(HandleSentences, AbandonedOrderEndsTheHandling) {
  LogCapture capture(LevelFilter::Warn);
  OrderRecorder recorder;
  // Kept stands for any outcome other than Finished.
  recorder.outcome = Outcome::Kept;
  const std::vector<Sentence> sentences{master_data({field("3000", "1")}), Sentence{"6311", {}},
                                        master_data({field("3000", "2")})};
  EXPECT_EQ(handle_sentences(sentences, recorder.callback()), Outcome::Kept);
  ASSERT_EQ(recorder.orders.size(), 1u);
  EXPECT_EQ(recorder.orders[0].patient_number, "1");
  // At Warn, the other sentence would have logged "Unexpected sentence", so an empty capture shows
  // the handling returned before reaching it.
  EXPECT_THAT(capture.messages(), IsEmpty());  // the next sentence was not looked at
}

// ---------------------------------------------------------------------------------------
// Flat reading

TEST(HandleFieldLines, FirstOccurrenceOfEachFieldWins) {
  LogCapture capture;
  OrderRecorder recorder;
  // The family name comes from the first block and the patient number, given name and birthday
  // from the second; "Roe" loses to the earlier "Doe", and sex "2" maps to Female.
  const auto lines = lines_of({{"8000", "6301"},
                               {"3101", "Doe"},
                               {"3110", "2"},
                               {"8001", "6301"},
                               {"8000", "6301"},
                               {"3000", "77"},
                               {"3101", "Roe"},
                               {"3102", "Jane"},
                               {"3103", "19991231"},
                               {"8001", "6301"}});
  EXPECT_EQ(handle_field_lines(lines, recorder.callback()), Outcome::Finished);
  EXPECT_THAT(recorder.orders,
              ElementsAre(PatientData{"77", "Jane", "Doe", 1999y / 12 / 31, Sex::Female}));
  const std::string v = "viduvorori";
  EXPECT_THAT(capture.records(),
              ElementsAre(CapturedRecord{Level::Info, v, "Patient number: \"77\""},
                          CapturedRecord{Level::Info, v, "Given name:     \"Jane\""},
                          CapturedRecord{Level::Info, v, "Family name:    \"Doe\""},
                          CapturedRecord{Level::Info, v, "Sex:            \"2\""},
                          CapturedRecord{Level::Info, v, "Birthday:       Some(\"19991231\")"}));
}

TEST(HandleFieldLines, MapsSexLettersAndDigits) {
  const std::pair<std::string, Sex> cases[] = {
      {"M", Sex::Male},     {"1", Sex::Male},    {"W", Sex::Female},  {"2", Sex::Female},
      {"D", Sex::Diverse},  {"m", Sex::Unknown}, {"3", Sex::Unknown}, {"0", Sex::Unknown},
      {"12", Sex::Unknown}, {"", Sex::Unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    OrderRecorder recorder;
    handle_field_lines(lines_of({{"3000", "1"}, {"3110", cases[i].first}}), recorder.callback());
    ASSERT_EQ(recorder.orders.size(), 1u) << "case " << i;
    EXPECT_EQ(recorder.orders[0].sex, cases[i].second) << "case " << i;
  }
}

TEST(HandleFieldLines, EmptyBirthdayIsLoggedAndDropped) {
  LogCapture capture(LevelFilter::Info);
  OrderRecorder recorder;
  // An empty birthday is present but does not parse, so it is logged as Some("") and the order
  // goes out without one.
  handle_field_lines(lines_of({{"3000", "1"}, {"3103", ""}}), recorder.callback());
  ASSERT_EQ(recorder.orders.size(), 1u);
  EXPECT_EQ(recorder.orders[0].birthday, std::nullopt);
  EXPECT_EQ(capture.messages().back(), "Birthday:       Some(\"\")");
}

TEST(HandleFieldLines, WithoutPatientThereIsNoOrder) {
  LogCapture capture;
  OrderRecorder recorder;
  // A family name alone does not identify the patient: no order, one warning, and the file is
  // still Finished.
  EXPECT_EQ(handle_field_lines(lines_of({{"8000", "6301"}, {"3101", "Doe"}}), recorder.callback()),
            Outcome::Finished);
  EXPECT_THAT(recorder.orders, IsEmpty());
  EXPECT_THAT(capture.messages(), ElementsAre("Got neither patient number of name!"));
}

TEST(HandleFieldLines, ReportsAnAbandonedOrder) {
  OrderRecorder recorder;
  recorder.outcome = Outcome::Kept;
  // The flat reading hands back whatever outcome the single order ends with.
  EXPECT_EQ(handle_field_lines(lines_of({{"3000", "1"}}), recorder.callback()), Outcome::Kept);
  EXPECT_EQ(recorder.orders.size(), 1u);
}

}  // namespace
}  // namespace viduvorori
