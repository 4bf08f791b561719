#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace viduvorori {
namespace {

// The boundaries of each length, and the surrogates, which are encoded like any code point.
TEST(Utf8, EncodesEachLengthAtItsBoundaries) {
  struct Case {
    char32_t code_point;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE4, "\xC3\xA4"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD800, "\xED\xA0\x80"},  // a lone surrogate: the generalised form
      {0xDFFF, "\xED\xBF\xBF"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(encode_utf8(cases[i].code_point).view(), cases[i].bytes) << "case " << i;
    std::string appended = "x";
    append_utf8(appended, cases[i].code_point);
    EXPECT_EQ(appended.substr(1), cases[i].bytes) << "case " << i;
  }
  static_assert(encode_utf8(0x20AC).size == 3, "usable in constant tables");
}

TEST(Utf8, DecodesTheFirstWellFormedSequence) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    std::size_t length;  // 0: not valid UTF-8
  };
  const Case cases[] = {
      {"Ab", U'A', 1},
      {"\xC3\xA4x", 0xE4, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three bytes
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four bytes
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // lead byte past F4
      {"\xC3", 0, 0},              // cut short
      {"\xE2\x82", 0, 0},
      {"\xC3\x41", 0, 0},  // no continuation
      {"\xFF", 0, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [code_point, length] = decode_utf8(cases[i].text);
    EXPECT_EQ(length, cases[i].length) << "case " << i;
    if (cases[i].length != 0) {
      EXPECT_EQ(code_point, cases[i].code_point) << "case " << i;
    }
    // The check of a whole text agrees on a text of this one sequence.
    if (cases[i].length == cases[i].text.size() && !cases[i].text.empty()) {
      EXPECT_TRUE(is_valid_utf8(cases[i].text)) << "case " << i;
    } else if (cases[i].length == 0 && !cases[i].text.empty()) {
      EXPECT_FALSE(is_valid_utf8(cases[i].text)) << "case " << i;
    }
  }
}

TEST(Utf8, ValidTextIsCheckedToItsEnd) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_valid_utf8("M\xC3\xBCller \xE2\x82"));  // cut short at the end
  EXPECT_FALSE(is_valid_utf8("M\xFCller"));               // Latin-1
}

TEST(Utf8, AsciiLowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");                  // the neighbours of A-Z and a-z
  EXPECT_EQ(ascii_lower("\xC3\x84\xC4"), "\xC3\x84\xC4");  // no other byte changes
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Utf8, TrimRemovesBlanksAndTabsAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t charset=utf-8 \t", "charset=utf-8"},
      {"a b", "a b"},
      {"  ", ""},
      {"", ""},
      {"\r\nx\r\n", "\r\nx\r\n"},  // line ends are no blanks
      {"\xC2\xA0x", "\xC2\xA0x"},  // nor is a no-break space
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(trim(cases[i].text), cases[i].trimmed) << "case " << i;
  }
  // A header's value, its line end included.
  EXPECT_EQ(trim(" \ttext/plain \r\n", " \t\r\n"), "text/plain");
  EXPECT_EQ(trim("\r\n", " \t\r\n"), "");
}

}  // namespace
}  // namespace viduvorori
