/*
 * Table test of log_text: ordinary names, quotes and backslashes stay, while controls, separators
 * and invalid bytes are escaped.
 */
#include "support/log_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace viduvorori {
namespace {

TEST(LogText, ControlCharactersAreEscapedAndEverythingElseStays) {
  struct Case {
    std::string_view text;
    std::string_view logged;
  };
  const Case cases[] = {
      {"Müller-Weiß", "Müller-Weiß"},
      {R"(O'Brien "Bob" C:\x)", R"(O'Brien "Bob" C:\x)"},
      {"", ""},
      // A forged record: a line feed and a whole log line after it.
      {"Meier\n2026-01-01T00:00:00Z INFO Deleted file: x",
       "Meier\\n2026-01-01T00:00:00Z INFO Deleted file: x"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string_view("a\0b", 3), "a\\0b"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x85nel", "c1\\u{85}nel"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u{2028}para\\u{2029}"},
      {"bad\xff", "bad\\xFF"},
      {"4711-000042", "4711-000042"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(log_text(cases[i].text), cases[i].logged) << "case " << i;
  }
}

}  // namespace
}  // namespace viduvorori
