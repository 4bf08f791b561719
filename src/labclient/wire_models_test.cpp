/*
 * Checks the lab service's wire models against exact texts: UUID parsing and printing, the request
 * body's bytes, the sample-info decoder's accepted forms and its error messages, the two
 * error-entity decoders, and the debug forms. Most tests loop over a table and tag each failure
 * with the case's index, so a failing case is found by counting rows in its table. Rejections are
 * matched on one part of the message, so the rest of a message can change without breaking them.
 */
#include "labclient/wire_models.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "labclient/lab_client.hpp"

namespace viduvorori {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, ReadsEveryTextFormInAnyCase) {
  // Each form has its own length for Uuid::parse to dispatch on: 36 plain, 32 bare hex, 38 in
  // braces, 45 with the urn:uuid: prefix. Hex digits are read in either case, and to_string writes
  // only lowercase, so all five print as kCanonical.
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8",
  };
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    auto uuid = Uuid::parse(forms[i]);
    ASSERT_TRUE(uuid.has_value()) << "case " << i;
    EXPECT_EQ(uuid->to_string(), kCanonical) << "case " << i;
  }
}

TEST(UuidTest, RejectsEverythingElse) {
  // Most of these fail on length alone: 35 and 37 characters, the prefix before 32 bare digits
  // (41), braces around them (34) and the leading space (37) all fall to the default case. The
  // 36-character ones fail at a hyphen place or a digit; the prefix is compared case-sensitively,
  // so URN:UUID: is refused.
  const std::string_view texts[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",    // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",  // 37
      "67e5504410b1-426f-9247-bb680e5fe0c8-",   // hyphens misplaced
      "67e55044-10b1-426f-9247_bb680e5fe0c8",   // not a hyphen
      "g7e55044-10b1-426f-9247-bb680e5fe0c8",   // not hex
      "67e5504410b1426f9247bb680e5fe0cg",       // 32, not hex
      "67e55044+10b1-426f-9247-bb680e5fe0c8",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_FALSE(Uuid::parse(texts[i]).has_value()) << "case " << i << ": " << texts[i];
  }
}

TEST(UuidTest, CanonicalTextIsLowerCaseHyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  // Bytes 0xF0 to 0xFF give each byte distinct digits, so the expected text shows the hyphens
  // going before bytes 4, 6, 8 and 10, the 8-4-4-4-12 grouping.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  EXPECT_EQ(Uuid(bytes).to_string(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  // debug_form goes through append_debug for Uuid, which appends to_string, so both give the same
  // text.
  EXPECT_EQ(debug_form(Uuid(bytes)), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

TEST(SampleNumberRequestTest, WritesExactBytes) {
  struct Case {
    SampleNumberRequest request;
    std::string_view json;
  };
  const Case cases[] = {
      {{"1961-04-03", "Müller", "Anna", "42", PatientSex::Female},
       R"({"patientBirthday":"1961-04-03","patientFamilyName":"Müller","patientGivenName":"Anna","patientNumber":"42","sex":"FEMALE"})"},
      {{std::nullopt, "", "", "", PatientSex::Unknown},
       R"({"patientBirthday":null,"patientFamilyName":"","patientGivenName":"","patientNumber":"","sex":"UNKNOWN"})"},
      {{std::nullopt, "O\"Brien\\x", "a/b", "7", PatientSex::Male},
       R"({"patientBirthday":null,"patientFamilyName":"O\"Brien\\x","patientGivenName":"a/b","patientNumber":"7","sex":"MALE"})"},
      {{std::nullopt, "a\nb\rc\td\be\ff", std::string("\x01\x1f\x7f\0", 4), "ß€",
        PatientSex::Diverse},
       R"({"patientBirthday":null,"patientFamilyName":"a\nb\rc\td\be\ff","patientGivenName":"\u0001\u001f)"
       "\x7f"
       R"(\u0000","patientNumber":"ß€","sex":"DIVERSE"})"},
      // Bytes that are not UTF-8 cannot go out as they are.
      {{std::nullopt, "\xff", "", "", PatientSex::Unknown},
       R"({"patientBirthday":null,"patientFamilyName":"�","patientGivenName":"","patientNumber":"","sex":"UNKNOWN"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(to_json(cases[i].request), cases[i].json) << "case " << i;
  }
}

TEST(SampleInfoTest, DecodesAcceptedForms) {
  const SampleInfo expected{"4711-000123", 4711, *Uuid::parse(kCanonical), 123};
  // The second text hides a practiceNumber holding a string inside extra: key() only looks at keys
  // at depth 1, so it counts neither as a duplicate nor as a wrong type. The float under n belongs
  // to an unknown key and is skipped too. The last text is the array form, whose positions follow
  // fullSampleNumber, practiceNumber, sampleId, sampleNumber.
  const std::string_view texts[] = {
      R"({"fullSampleNumber":"4711-000123","practiceNumber":4711,"sampleId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sampleNumber":123})",
      // Any key order, unknown keys with nested values skipped, whitespace around.
      " \t\r\n{\"sampleNumber\":123,\"extra\":{\"a\":[1,{\"b\":[[[]]]},\"x\"],\"practiceNumber\":"
      "\"no\"},"
      "\"sampleId\":\"67E55044-10B1-426F-9247-BB680E5FE0C8\",\"other\":null,"
      "\"practiceNumber\":4711,\"fullSampleNumber\":\"4711-000123\",\"n\":1.5e3}\n",
      R"({"fullSampleNumber":"4711-000123","practiceNumber":4711,"sampleId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","sampleNumber":123})",
      R"({"fullSampleNumber":"4711-000123","practiceNumber":4711,"sampleId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","sampleNumber":123})",
      R"({"fullSampleNumber":"4711-000123","practiceNumber":4711,"sampleId":"67e5504410b1426f9247bb680e5fe0c8","sampleNumber":123})",
      R"(["4711-000123",4711,"67e55044-10b1-426f-9247-bb680e5fe0c8",123])",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto info = decode_sample_info(texts[i]);
    ASSERT_TRUE(info.has_value()) << "case " << i << ": " << debug_form(info.error());
    EXPECT_EQ(*info, expected) << "case " << i;
  }
}

TEST(SampleInfoTest, TextOf255CharactersIsTheLongestTaken) {
  const std::string id = R"("sampleId":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  std::string umlauts;
  // Each ü is two bytes, 510 in all, but characters() skips continuation bytes of the form
  // 10xxxxxx and counts 255, exactly the limit.
  for (int i = 0; i < 255; ++i) umlauts += "\xC3\xBC";
  for (const std::string& number : {std::string(255, '7'), umlauts}) {
    auto info = decode_sample_info("{\"fullSampleNumber\":\"" + number +
                                   "\",\"practiceNumber\":1," + id + ",\"sampleNumber\":2}");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->full_sample_number, number);
  }
}

TEST(SampleInfoTest, DecodesInt32Limits) {
  // Both numbers are compared as long double against the int32 limits and pass at equality.
  auto info = decode_sample_info(
      R"({"fullSampleNumber":"","practiceNumber":-2147483648,"sampleId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sampleNumber":2147483647})");
  ASSERT_TRUE(info.has_value());
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit an int,
  // so negating it would not give an int.
  EXPECT_EQ(info->practice_number, -2147483647 - 1);
  EXPECT_EQ(info->sample_number, 2147483647);
}

TEST(SampleInfoTest, DecodesDeeplyNestedSkippedValue) {
  // While skipping, the reader keeps only a depth counter and builds nothing, so 100,000 levels
  // under an unknown key are passed over; the error-entity builder would stop past 127.
  std::string text =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
      R"(,"fullSampleNumber":"a","practiceNumber":1,"sampleId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sampleNumber":2})";
  EXPECT_TRUE(decode_sample_info(text).has_value());
}

TEST(SampleInfoTest, RejectsWithReadersMessage) {
  struct Case {
    std::string_view text;
    std::string_view message_part;
  };
  const std::string id = R"("sampleId":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  const std::string rest = R"("fullSampleNumber":"a",)" + id + R"(,"sampleNumber":2)";
  // 2147483648 is one past the int32 maximum and -2147483649 one below the minimum; both reach the
  // range check in integer(), and the message keeps the number's text.
  const std::string big = "{\"practiceNumber\":2147483648," + rest + "}";
  const std::string small = "{\"practiceNumber\":-2147483649," + rest + "}";
  // 12.0 and 1e2 are whole numbers but arrive as floats, and scalar() refuses any float, quoting
  // its text as written.
  const std::string fraction = "{\"practiceNumber\":12.0," + rest + "}";
  const std::string exponent = "{\"practiceNumber\":1e2," + rest + "}";
  const std::string string_number = "{\"practiceNumber\":\"12\"," + rest + "}";
  const std::string twice = "{\"practiceNumber\":1,\"practiceNumber\":1," + rest + "}";
  const std::string missing = R"({"fullSampleNumber":"a","practiceNumber":1,"sampleNumber":2})";
  // The parse is strict: anything but whitespace after the value, even a second value, is a parse
  // error.
  const std::string trailing = "{\"practiceNumber\":1," + rest + "}\n{}";
  const std::string trailing_text = "{\"practiceNumber\":1," + rest + "} x";
  const std::string bom = "\xEF\xBB\xBF{\"practiceNumber\":1," + rest + "}";
  const std::string bad_id =
      R"({"fullSampleNumber":"a","practiceNumber":1,"sampleId":"67e55044","sampleNumber":2})";
  const std::string number_id =
      R"({"fullSampleNumber":"a","practiceNumber":1,"sampleId":5,"sampleNumber":2})";
  const std::string number_name =
      "{\"fullSampleNumber\":1,\"practiceNumber\":1," + id + ",\"sampleNumber\":2}";
  const std::string object_name =
      "{\"fullSampleNumber\":{},\"practiceNumber\":1," + id + ",\"sampleNumber\":2}";
  const std::string null_number = "{\"practiceNumber\":null," + rest + "}";
  // A vertical tab is not JSON whitespace, so the text fails to parse.
  const std::string vertical_tab = "\v{\"practiceNumber\":1," + rest + "}";
  // Text fields hold at most 255 characters, counted as characters, not bytes.
  const auto with_number = [&](const std::string& number) {
    return "{\"fullSampleNumber\":\"" + number + "\",\"practiceNumber\":1," + id +
           ",\"sampleNumber\":2}";
  };
  const std::string long_number = with_number(std::string(256, '7'));
  std::string long_umlauts;
  for (int i = 0; i < 256; ++i) long_umlauts += "\u00fc";
  const std::string long_umlaut_number = with_number(long_umlauts);
  // A 256-character sampleId falls to Uuid::parse's default case, so it is reported as no UUID
  // rather than as too long.
  const std::string long_id = "{\"fullSampleNumber\":\"a\",\"practiceNumber\":1,\"sampleId\":\"" +
                              std::string(256, 'a') + "\",\"sampleNumber\":2}";
  // [] closes with no elements counted; a fifth element is refused in take_field as it arrives; a
  // bare string, number or null meets depth 0 and so expected struct SampleInfo. The 44-byte text
  // has its NUL at index 43, which nul_error would report as byte 44; in 17 and a NUL it is
  // reported as byte 3.
  const Case cases[] = {
      {"", "parse error"},
      {"[]", "invalid length 0"},
      {R"(["a",1,"67e55044-10b1-426f-9247-bb680e5fe0c8"])", "invalid length 3"},
      {R"(["a",1,"67e55044-10b1-426f-9247-bb680e5fe0c8",2,3])", "invalid length"},
      {R"("text")", "invalid type"},
      {"17", "invalid type"},
      {"null", "invalid type"},
      {big, "integer `2147483648`"},
      {small, "integer `-2147483649`"},
      {fraction, "floating point `12.0`"},
      {exponent, "floating point `1e2`"},
      {string_number, "invalid type: string \"12\""},
      {twice, "duplicate field `practiceNumber`"},
      {missing, "missing field `sampleId`"},
      {trailing, "parse error"},
      {trailing_text, "parse error"},
      {bom, "byte-order mark"},
      {bad_id, "expected a UUID"},
      {number_id, "invalid type: integer `5`"},
      {number_name, "invalid type: integer `1`"},
      {object_name, "invalid type: map"},
      {null_number, "invalid type: null"},
      {vertical_tab, "parse error"},
      {long_number, "invalid length 256, expected at most 255 characters in fullSampleNumber"},
      {long_umlaut_number, "invalid length 256"},
      {long_id, "expected a UUID"},
      {R"({"fullSampleNumber":"\ud800"})", "parse error"},
      {"{\"fullSampleNumber\":\"\xff\"}", "parse error"},
      // A NUL byte anywhere: the parser would take it for the end of the text.
      {std::string_view("{\"practiceNumber\":1,\"fullSampleNumber\":\"a\"}\0", 44), "NUL byte"},
      {std::string_view("17\0", 3), "parse error at byte 3"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto info = decode_sample_info(cases[i].text);
    ASSERT_FALSE(info.has_value()) << "case " << i;
    EXPECT_NE(info.error().message.find(cases[i].message_part), std::string::npos)
        << "case " << i << ": " << info.error().message;
  }
}

TEST(ErrorEntityTest, DecodesGetSampleNumberPdfError) {
  struct Case {
    std::string text;
    std::optional<std::string> debug;  // the entity's debug form, nullopt: no entity
  };
  // An empty array, however spaced, is the only Status404; any other JSON value, including [0] and
  // {}, becomes compact UnknownValue text in its own key order. Texts that are not exactly one
  // JSON value give no entity.
  const Case cases[] = {
      {"[]", "Status404"},
      {" [ ]\r\n", "Status404"},
      {"[0]", "UnknownValue([0])"},
      {"{}", "UnknownValue({})"},
      {R"({ "error" : "x", "b": [1, 2.5, null, true] })",
       R"(UnknownValue({"error":"x","b":[1,2.5,null,true]}))"},
      {R"({"z":1,"a":2})", R"(UnknownValue({"z":1,"a":2}))"},
      {R"("nicht gefunden: Ä\n")", R"(UnknownValue("nicht gefunden: Ä\n"))"},
      {"404", "UnknownValue(404)"},
      {"null", "UnknownValue(null)"},
      {"", std::nullopt},
      {"<html><body>Not Found</body></html>", std::nullopt},
      {"[] x", std::nullopt},
      {"[][]", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
      {"1e999", std::nullopt},
      {std::string(127, '[') + std::string(127, ']'),
       "UnknownValue(" + std::string(127, '[') + std::string(127, ']') + ")"},
      {std::string(128, '[') + std::string(128, ']'), std::nullopt},
      {std::string(126, '[') + "{}" + std::string(126, ']'),
       "UnknownValue(" + std::string(126, '[') + "{}" + std::string(126, ']') + ")"},
      {std::string(127, '[') + "{}" + std::string(127, ']'), std::nullopt},
      {std::string("[]\0", 3), std::nullopt},
      {std::string("{\"a\":\"\0\"}", 9), std::nullopt},
      // A key given twice keeps its first place and takes its last value.
      {R"({"a":1,"b":2,"a":3})", R"(UnknownValue({"a":3,"b":2}))"},
      {R"({"a":[1],"b":{"c":1,"c":[2]},"a":{"x":1}})",
       R"(UnknownValue({"a":{"x":1},"b":{"c":[2]}}))"},
      {R"([{"a":1,"a":2},{"a":3}])", R"(UnknownValue([{"a":2},{"a":3}]))"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // open() refuses when 127 levels are already on the stack, so 127 brackets pass and a 128th
    // fails; 126 arrays and one object make 127 levels, one more array makes 128. 1e999 has no
    // finite value and gives no entity. For {"a":1,"b":2,"a":3} the second a finds index 0 in its
    // object's key map, so 3 overwrites 1 in the first slot.
    auto entity = decode_get_sample_number_pdf_error(cases[i].text);
    if (!cases[i].debug) {
      EXPECT_FALSE(entity.has_value()) << "case " << i;
      continue;
    }
    ASSERT_TRUE(entity.has_value()) << "case " << i;
    EXPECT_EQ(debug_form(*entity), *cases[i].debug) << "case " << i;
  }
}

// An object of 150,000 keys (about 2 MB), with some keys given again, decodes whole and in
// order; `make bench` shows the time it takes.
TEST(ErrorEntityTest, DecodesAnObjectOfManyKeys) {
  // Every thousandth key, 150 in all, is first written with 0 and given again at the end with its
  // index; the expected text has each key once, in its first place, holding the later value.
  constexpr int kKeys = 150000;
  std::string text = "{";
  std::string expected = "UnknownValue({";
  for (int i = 0; i < kKeys; ++i) {
    const std::string member = fmt::format("{}\"k{}\":", i == 0 ? "" : ",", i);
    text += member + (i % 1000 == 0 ? "0" : std::to_string(i));
    expected += member + std::to_string(i);
  }
  for (int i = 0; i < kKeys; i += 1000) text += fmt::format(",\"k{}\":{}", i, i);
  text += "}";
  expected += "})";
  auto entity = decode_post_sample_number_error(text);
  ASSERT_TRUE(entity.has_value());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts of about 2 MB each.
  EXPECT_TRUE(debug_form(*entity) == expected);
}

TEST(ErrorEntityTest, EveryJsonValueIsUnknownValueForPostSampleNumber) {
  // decode_post_sample_number_error only ever makes UnknownValue, so even an empty array is not
  // Status404 here; texts that are not JSON still give no entity.
  auto empty_array = decode_post_sample_number_error("[]");
  ASSERT_TRUE(empty_array.has_value());
  EXPECT_EQ(debug_form(*empty_array), "UnknownValue([])");
  auto object = decode_post_sample_number_error(R"({"error":"unauthorized"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(debug_form(*object), R"(UnknownValue({"error":"unauthorized"}))");
  EXPECT_FALSE(decode_post_sample_number_error("<html></html>").has_value());
  EXPECT_FALSE(decode_post_sample_number_error("").has_value());
}

TEST(LabServiceErrorTest, DebugForms) {
  // The reply content is shown quoted with its quotes and newline escaped, the entity as Some(...)
  // or None, and an UnknownValue's JSON unquoted inside it.
  LabServiceError<GetSampleNumberPdfError> not_found{
      ResponseContent<GetSampleNumberPdfError>{404, "[]", Status404{}}};
  EXPECT_EQ(
      debug_form(not_found),
      R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(Status404) }))");
  LabServiceError<PostSampleNumberError> html{
      ResponseContent<PostSampleNumberError>{500, "<p>\"x\"</p>\n", std::nullopt}};
  EXPECT_EQ(
      debug_form(html),
      R"(ResponseError(ResponseContent { status: 500, content: "<p>\"x\"</p>\n", entity: None }))");
  LabServiceError<PostSampleNumberError> unknown{ResponseContent<PostSampleNumberError>{
      401, R"({"error":"x"})", PostSampleNumberError(UnknownValue{R"({"error":"x"})"})}};
  EXPECT_EQ(
      debug_form(unknown),
      R"(ResponseError(ResponseContent { status: 401, content: "{\"error\":\"x\"}", entity: Some(UnknownValue({"error":"x"})) }))");
  LabServiceError<PostSampleNumberError> json{JsonError{"missing field `sampleId`"}};
  EXPECT_EQ(debug_form(json), R"(Json(JsonError { message: "missing field `sampleId`" }))");
  LabServiceError<PostSampleNumberError> http{
      HttpError{HttpErrorKind::Timeout, "CURLE_OPERATION_TIMEDOUT", "no reply head within 5 ms"}};
  EXPECT_EQ(
      debug_form(http),
      R"(Http(HttpError { kind: Timeout, code: CURLE_OPERATION_TIMEDOUT, message: "no reply head within 5 ms" }))");
}

TEST(SampleInfoTest, DebugForm) {
  SampleInfo info{"4711-000123", 4711, *Uuid::parse(kCanonical), 123};
  // Text fields are quoted, numbers bare, and the UUID is written bare in its canonical lowercase
  // form.
  EXPECT_EQ(debug_form(info),
            "SampleInfo { full_sample_number: \"4711-000123\", practice_number: 4711, "
            "sample_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, sample_number: 123 }");
}

}  // namespace
}  // namespace viduvorori
