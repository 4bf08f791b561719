/*
 * Table-driven checks of split_words. The first table lists lines that must split into given
 * words, grouped by blanks and comments, carriage returns, backslashes, each kind of quote,
 * touching pieces and UTF-8. The second lists lines that must fail as an unterminated quote. A
 * last test checks the debug name of that error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orders/orders.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  std::string line;
  Words words;
};

TEST(SplitWords, SplitsByShellQuotingRules) {
  // An unquoted single backslash escapes the letter after it and disappears, so C:\Programs\lp.exe
  // becomes C:Programslp.exe. Inside double quotes such backslashes are kept.
  const SplitCase cases[] = {
      // blanks and comments between words
      {"", {}},
      {"  \t\n ", {}},
      {"lp /tmp/x.pdf", {"lp", "/tmp/x.pdf"}},
      {"  lp\t-d\nprinter  ", {"lp", "-d", "printer"}},
      {"# lp %s", {}},
      {"  # only a comment", {}},
      {"a # comment \"unbalanced\nb", {"a", "b"}},
      {"a\n# c\nb", {"a", "b"}},
      {"lp#x", {"lp#x"}},
      {"a#b #c", {"a#b"}},
      // carriage return is part of a word
      {"a\rb c", {"a\rb", "c"}},
      {"lp x\r\n", {"lp", "x\r"}},
      {"\r", {"\r"}},
      // backslash outside quotes
      {"a\\ b", {"a b"}},
      {"a\\\nb", {"ab"}},
      {"a \\\n b", {"a", "b"}},
      {"\\\n", {}},
      {"a\\", {"a\\"}},
      {"\\", {"\\"}},
      {"a \\", {"a", "\\"}},
      {"C:\\Programs\\lp.exe", {"C:Programslp.exe"}},
      {"C:\\\\Programs\\\\lp.exe", {"C:\\Programs\\lp.exe"}},
      {"\\#x", {"#x"}},
      {"a\\#b", {"a#b"}},
      {"\\'", {"'"}},
      {"\\\"", {"\""}},
      {"\\\\", {"\\"}},
      // single quotes
      {"'a b' c", {"a b", "c"}},
      {"'a\\b\nc'", {"a\\b\nc"}},
      {"'#x' \"#y\"", {"#x", "#y"}},
      {"'\"'", {"\""}},
      // double quotes
      {"\"a b\"c", {"a bc"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"\\$\\`\\\\\"", {"$`\\"}},
      {"\"a\\\nb\"", {"ab"}},
      {"\"a\\nb\"", {"a\\nb"}},
      {"\"a\\'b\"", {"a\\'b"}},
      {"\"C:\\Temp\\x.pdf\"", {"C:\\Temp\\x.pdf"}},
      {"\"a\nb\"", {"a\nb"}},
      {"\"'\"", {"'"}},
      // touching pieces, empty words, no expansion
      {"a'b'\"c\"d\\ e", {"abcd e"}},
      {"''", {""}},
      {"\"\"", {""}},
      {"'' \"\" x", {"", "", "x"}},
      {"x ''", {"x", ""}},
      {"'$HOME' $HOME ~ * $(ls) `ls`", {"$HOME", "$HOME", "~", "*", "$(ls)", "`ls`"}},
      {"a;b|c&d", {"a;b|c&d"}},
      // UTF-8 passes through
      {"drücke 'ä ö' \"€\"", {"drücke", "ä ö", "€"}},
      {"\\ä", {"ä"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto words = split_words(c.line);
    // ASSERT ends the test before *words is read from an error result. The message shows the line
    // itself as well as the index.
    ASSERT_TRUE(words.has_value()) << "case " << i << ": " << debug_form(c.line);
    EXPECT_EQ(*words, c.words) << "case " << i << ": " << debug_form(c.line);
  }
}

TEST(SplitWords, UnterminatedQuoteIsAnError) {
  // Every line ends inside a quote. Some end right after a backslash in double quotes, and one
  // opens a second quote after a closed one. In the last line the comment ends at the newline, so
  // the quote after it counts.
  const std::string lines[] = {
      "'abc",    "\"abc", "\"abc\\", "a'", "'a'\"",   "\"a\\\"",
      "lp \"%s", "x '\n", "\"",      "'",  "# ok\n'",
  };
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    const auto words = split_words(lines[i]);
    ASSERT_FALSE(words.has_value()) << "case " << i << ": " << debug_form(lines[i]);
    EXPECT_EQ(words.error(), SplitError::UnterminatedQuote) << "case " << i;
  }
}

TEST(SplitWords, ErrorIsWrittenAsOneWord) {
  EXPECT_EQ(debug_form(SplitError::UnterminatedQuote), "UnterminatedQuote");
}

}  // namespace
}  // namespace viduvorori
