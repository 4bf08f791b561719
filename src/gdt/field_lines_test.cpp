/*
 * Tests the reading of GDT field lines from raw bytes to parsed lines. Bytes are decoded from
 * Latin-9 to UTF-8 by decode_latin9, cut at line feeds by read_field_lines_from_bytes, and checked
 * one by one by parse_line. read_field_lines wraps the same reading around a file and turns open
 * or read failures into IoError. LogCapture records what parse_line logs, so the tests can check
 * that only a length mismatch writes records. The last tests pin the debug forms of GdtError and
 * Field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

using ::testing::ElementsAre;
using viduvorori::testing::CapturedRecord;
using viduvorori::testing::LogCapture;

// Builds an expected FieldLine with the declared length first, as the tables below list it; the
// two strings are moved into the Field.
FieldLine field_line(std::uint64_t length, std::string identifier, std::string content) {
  return FieldLine{Field{std::move(identifier), std::move(content)}, length};
}

// ---------------------------------------------------------------------------------------
// Decoding

TEST(DecodeLatin9, MapsEachByteToItsCharacter) {
  // Each case pairs one raw byte with the UTF-8 text it must decode to.
  struct Case {
    unsigned char byte;
    std::string utf8;
  };
  // The cases cover plain ASCII including NUL and CR, the C1 range, bytes shared with Latin-1, and
  // the eight Latin-9 replacements; 0xA5 checks a neighbour of those eight that stays unchanged.
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x0D, "\r"},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\u0080"},  // C1 controls stay themselves
      {0x9F, "\u009F"},
      {0xA0, "\u00A0"},
      {0xA3, "\u00A3"},
      {0xA4, "\u20AC"},  // the eight places where Latin-9 differs from Latin-1
      {0xA6, "\u0160"},
      {0xA8, "\u0161"},
      {0xB4, "\u017D"},
      {0xB8, "\u017E"},
      {0xBC, "\u0152"},
      {0xBD, "\u0153"},
      {0xBE, "\u0178"},
      {0xA5, "\u00A5"},
      {0xDF, "\u00DF"},
      {0xE4, "\u00E4"},
      {0xFC, "\u00FC"},
      {0xFF, "\u00FF"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The byte goes through char because std::string holds char; each case decodes on its own.
    const std::string byte(1, static_cast<char>(cases[i].byte));
    EXPECT_EQ(decode_latin9(byte), cases[i].utf8) << "case " << i;
  }
}

TEST(DecodeLatin9, MixesRunsOfAsciiAndOtherCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Stra\xDF"
       "e 7",
       "Stra\u00DF"
       "e 7"},
      {"\xC4rzte", "\u00C4rzte"},
      {"K\xF6ln \xA4", "K\u00F6ln \u20AC"},
      {"\xFC\xFC", "\u00FC\u00FC"},
      {"", ""},
  };
  // The empty pair checks that empty input decodes to empty output.
  for (const auto& [bytes, utf8] : cases) EXPECT_EQ(decode_latin9(bytes), utf8) << bytes;
}

TEST(DecodeLatin9, EveryByteGivesOneValidCharacter) {
  std::string all;
  // Every byte value 0 to 255 appears exactly once.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string decoded = decode_latin9(all);
  EXPECT_TRUE(is_valid_utf8(decoded));
  std::size_t characters = 0;
  // Only a byte not of the form 10xxxxxx starts a UTF-8 character, so counting these counts
  // characters. For example, 0xA4 becomes U+20AC, which is three bytes but counts as one, so 256
  // means exactly one character per input byte.
  for (const char c : decoded) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_EQ(characters, 256u);
}

TEST(DecodeLatin9, ByteOrderMarkIsThreeCharacters) {
  // No byte-order mark is recognised, so its three bytes decode to three Latin characters.
  EXPECT_EQ(decode_latin9("\xEF\xBB\xBF"), "\u00EF\u00BB\u00BF");
}

// ---------------------------------------------------------------------------------------
// One line

TEST(ParseLine, AcceptsLinesWhoseLengthIsContentPlusNine) {
  struct Case {
    std::string line;
    FieldLine expected;
  };
  // The declared length is the character count of the content plus 9: seven digits of prefix and
  // two for CR LF. For "01380006301" the content "6301" has 4 characters, and 4 + 9 = 13. "Müller"
  // has 6 characters, though 7 bytes in UTF-8, so it needs 015.
  const Case cases[] = {
      {"01380006301", field_line(13, "8000", "6301")},
      {"0093000", field_line(9, "3000", "")},
      {"0140102\u00FCber ", field_line(14, "0102", "\u00FCber ")},    // leading zero kept
      {"0153101M\u00FCller", field_line(15, "3101", "M\u00FCller")},  // characters, not bytes
      {"0123000a\rb", field_line(12, "3000", "a\rb")},                // a lone CR is content
      {"0143000\u20AC1234", field_line(14, "3000", "\u20AC1234")},
      {"0166220 a  b  ", field_line(16, "6220", " a  b  ")},
  };
  // A successful parse must log nothing, which is checked after the loop.
  LogCapture capture;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto parsed = parse_line(cases[i].line);
    ASSERT_TRUE(parsed.has_value()) << "case " << i << ": " << debug_form(parsed.error());
    EXPECT_EQ(*parsed, cases[i].expected) << "case " << i;
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ParseLine, RejectsLinesWithoutTheFormSilently) {
  // Each case lacks the digit form, so the result is InvalidGdtFile with no log record. This
  // includes Arabic-Indic digits, which are digits but not ASCII ones, and a decoded byte-order
  // mark in front of the digits.
  const std::string cases[] = {
      "",
      "013800",       // six digits
      "01A80006301",  // a letter among the first seven
      "013800a6301",
      " 01380006301",
      "\u00EF\u00BB\u00BF01380006301",               // a decoded byte-order mark
      "\u0661\u0662\u0663\u0664\u0665\u0666\u0667",  // digits, but not ASCII ones
      "0123000a\nb",                                 // two lines
  };
  LogCapture capture;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto parsed = parse_line(cases[i]);
    ASSERT_FALSE(parsed.has_value()) << "case " << i;
    EXPECT_EQ(parsed.error(), GdtError(GdtError::Kind::InvalidGdtFile)) << "case " << i;
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ParseLine, WrongLengthLogsTheLineAndItsParts) {
  LogCapture capture;
  // "Müller " has 7 characters, and 7 + 9 = 16, so 016 parses and 017 must fail.
  const auto parsed = parse_line("0163101M\u00FCller ");  // 7 characters: needs 016
  ASSERT_TRUE(parsed.has_value());

  const auto wrong = parse_line("0173101M\u00FCller ");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), GdtError(GdtError::Kind::InvalidGdtLineLength));
  const std::string gdt = "viduvorori::gdt";
  // The warning carries the whole line, then Info records give its parts; the content is shown
  // between > and < so a trailing blank can be seen.
  EXPECT_THAT(
      capture.records(),
      ElementsAre(CapturedRecord{Level::Warn, gdt, "invalid line length: 0173101M\u00FCller "},
                  CapturedRecord{Level::Info, gdt, "length: 17"},
                  CapturedRecord{Level::Info, gdt, "identifier: 3101"},
                  CapturedRecord{Level::Info, gdt, "content: >M\u00FCller <"},
                  CapturedRecord{Level::Info, gdt, "content length: 7"}));
}

TEST(ParseLine, WrongLengthBelowTheThresholdLogsOnlyWhatIsAdmitted) {
  // With the filter at Warn, the four Info records are dropped. "0108000" has empty content, so 0
  // + 9 = 9, which differs from the declared 10.
  LogCapture capture(LevelFilter::Warn);
  EXPECT_FALSE(parse_line("0108000").has_value());
  EXPECT_THAT(capture.messages(), ElementsAre("invalid line length: 0108000"));
}

// Three length digits allow at most 999, and 999 - 9 leaves 990 characters of content.
TEST(ParseLine, LongestContentIs990Characters) {
  EXPECT_TRUE(parse_line("9993000" + std::string(990, 'x')).has_value());
  EXPECT_EQ(parse_line("9993000" + std::string(991, 'x')).error(),
            GdtError(GdtError::Kind::InvalidGdtLineLength));
}

// ---------------------------------------------------------------------------------------
// A file's bytes

TEST(ReadFieldLinesFromBytes, CutsLinesAtLineFeeds) {
  struct Case {
    std::string bytes;
    std::vector<FieldLine> expected;
  };
  // Each terminator mix below gives the same two lines. Bytes are decoded before the length check,
  // so 0xFC 0xE4 count as 2 characters: 2 + 9 = 11.
  const Case cases[] = {
      {"", {}},
      {"01380006301\r\n0123000abc\r\n",
       {field_line(13, "8000", "6301"), field_line(12, "3000", "abc")}},
      {"01380006301\n0123000abc\n",
       {field_line(13, "8000", "6301"), field_line(12, "3000", "abc")}},
      {"01380006301\r\n0123000abc",
       {field_line(13, "8000", "6301"), field_line(12, "3000", "abc")}},
      {"01380006301\n0123000abc\r\n",
       {field_line(13, "8000", "6301"), field_line(12, "3000", "abc")}},
      // Only one CR before the LF belongs to the terminator.
      {"0113000a\r\r\n", {field_line(11, "3000", "a\r")}},
      // A CR alone ends no line.
      {"0213000ab\r0123000cd\n", {field_line(21, "3000", "ab\r0123000cd")}},
      {"0113101\xFC\xE4\r\n", {field_line(11, "3101", "\u00FC\u00E4")}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto lines = read_field_lines_from_bytes(cases[i].bytes);
    ASSERT_TRUE(lines.has_value()) << "case " << i << ": " << debug_form(lines.error());
    EXPECT_EQ(*lines, cases[i].expected) << "case " << i;
  }
}

TEST(ReadFieldLinesFromBytes, FirstBadLineEndsTheReading) {
  struct Case {
    std::string bytes;
    GdtError::Kind expected;
  };
  // An empty line is still a line and fails the form. A raw byte-order mark decodes to three
  // characters in front of the digits. In the two middle cases, the first bad line's error wins: a
  // length error on line two hides the form error on line three, and the reverse.
  const Case cases[] = {
      {"01380006301\r\n\r\n", GdtError::Kind::InvalidGdtFile},  // empty line after the last
      {"01380006301\n\n", GdtError::Kind::InvalidGdtFile},
      {"\n", GdtError::Kind::InvalidGdtFile},
      {"\r\n", GdtError::Kind::InvalidGdtFile},
      {"\xEF\xBB\xBF"
       "01380006301\r\n",
       GdtError::Kind::InvalidGdtFile},
      {"01380006301\r\n01480006301\r\nxx\r\n", GdtError::Kind::InvalidGdtLineLength},
      {"01380006301\r\nxx\r\n01480006301\r\n", GdtError::Kind::InvalidGdtFile},
      // The length always counts CR LF, even where the line ends in a bare LF.
      {"01180006301\n", GdtError::Kind::InvalidGdtLineLength},
      // A byte 0xFC is one character: declaring its UTF-8 size is wrong.
      {"0163101M\xFCller\r\n", GdtError::Kind::InvalidGdtLineLength},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto lines = read_field_lines_from_bytes(cases[i].bytes);
    ASSERT_FALSE(lines.has_value()) << "case " << i;
    EXPECT_EQ(lines.error(), GdtError(cases[i].expected)) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------
// A file

class ReadFieldLines : public ::testing::Test {
 protected:
  // Binary mode writes the bytes unchanged, with no newline translation; the temporary stream is
  // closed at the end of the statement, before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // temp_dir_ is declared before dir_, so it is built first and dir_ can read its path.
  testing::TempDir temp_dir_{"gdt_lines_test_"};
  const std::filesystem::path dir_ = temp_dir_.path();
};

TEST_F(ReadFieldLines, ReadsTheFileDecoded) {
  const auto lines = read_field_lines(write("a.gdt", "01380006301\r\n0153101M\xFCller\r\n"));
  ASSERT_TRUE(lines.has_value()) << debug_form(lines.error());
  EXPECT_EQ(*lines,
            (std::vector{field_line(13, "8000", "6301"), field_line(15, "3101", "M\u00FCller")}));
}

TEST_F(ReadFieldLines, EmptyFileGivesNoLines) {
  const auto lines = read_field_lines(write("empty.gdt", ""));
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
}

TEST_F(ReadFieldLines, LargeFileAcrossReadBlocks) {
  std::string bytes;
  std::vector<FieldLine> expected;
  // Each line is 14 bytes (7 + 1 + 4 + 2), so 3000 lines give 42000 bytes. The content "ä1234" has
  // 5 characters, and 5 + 9 = 14.
  for (int i = 0; i < 3000; ++i) {
    bytes +=
        "0143000\xE4"
        "1234\r\n";
    expected.push_back(field_line(14, "3000",
                                  "\u00E4"
                                  "1234"));
  }
  const auto lines = read_field_lines(write("large.gdt", bytes));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, expected);
}

TEST_F(ReadFieldLines, MissingFileIsIoError) {
  // The file was never written, so opening it fails with NotFound; its debug form shows OS code 2.
  const auto lines = read_field_lines(dir_ / "missing.gdt");
  ASSERT_FALSE(lines.has_value());
  ASSERT_EQ(lines.error().kind(), GdtError::Kind::IoError);
  ASSERT_NE(lines.error().io_error(), nullptr);
  EXPECT_EQ(lines.error().io_error()->kind(), ErrorKind::NotFound);
  EXPECT_THAT(debug_form(lines.error()),
              ::testing::StartsWith("IoError(Os { code: 2, kind: NotFound, message: \""));
}

TEST_F(ReadFieldLines, DirectoryIsIoError) {
  const auto lines = read_field_lines(dir_);
  ASSERT_FALSE(lines.has_value());
  ASSERT_EQ(lines.error().kind(), GdtError::Kind::IoError);
  // Windows does not open a directory as a file: ERROR_ACCESS_DENIED.
  constexpr ErrorKind kKind = std::is_same_v<std::filesystem::path::value_type, char>
                                  ? ErrorKind::IsADirectory
                                  : ErrorKind::PermissionDenied;
  EXPECT_EQ(lines.error().io_error()->kind(), kKind) << debug_form(lines.error());
}

TEST_F(ReadFieldLines, BadLineDiscardsTheLinesBefore) {
  // The third line's content "x" has 1 character, so it needs 010, not 012. The two good lines
  // before it are not returned.
  const auto lines =
      read_field_lines(write("bad.gdt", "01380006301\r\n0123000abc\r\n0123000x\r\n"));
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error(), GdtError(GdtError::Kind::InvalidGdtLineLength));
}

// ---------------------------------------------------------------------------------------
// Debug forms

TEST(GdtErrorDebugForm, IsTheVariantName) {
  const std::pair<GdtError::Kind, std::string> cases[] = {
      {GdtError::Kind::InvalidGdtFile, "InvalidGdtFile"},
      {GdtError::Kind::InvalidGdtLineLength, "InvalidGdtLineLength"},
      {GdtError::Kind::IncompleteFile, "IncompleteFile"},
      {GdtError::Kind::InvalidGdtStructure, "InvalidGdtStructure"},
      {GdtError::Kind::IncorrectSentenceEnd, "IncorrectSentenceEnd"},
      {GdtError::Kind::UnexpectedState, "UnexpectedState"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(debug_form(GdtError(kind)), text);
  // An IoError built from a bare kind shows as Kind(...) rather than the Os form seen for a real
  // failure.
  EXPECT_EQ(debug_form(GdtError::io(IoError::from_kind(ErrorKind::NotFound))),
            "IoError(Kind(NotFound))");
}

TEST(FieldDebugForm, IsARecordWithEscapedTexts) {
  // The debug form escapes the quotes and the CR but keeps ü as it stands.
  EXPECT_EQ(debug_form(Field{"3101", "M\u00FCller \"a\"\r"}),
            "Field { identifier: \"3101\", content: \"M\u00FCller \\\"a\\\"\\r\" }");
}

}  // namespace
}  // namespace viduvorori
