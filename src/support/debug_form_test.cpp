/*
 * Pins the exact output of the debug form: which characters the quoted form escapes and how, and
 * the shapes of optionals, lists, records, variants and lazily formatted fmt arguments. It also
 * checks that paths have their backslashes escaped and that names that are not Unicode text give
 * no path_text.
 */
#include "support/debug_form.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "support/path_text.hpp"

namespace viduvorori {
namespace {

TEST(DebugForm, QuotedTextEscapes) {
  struct Case {
    std::string_view text;
    const char* expected;
  };
  // The expected texts that hold escapes are raw strings, so each backslash in them is one
  // character of output.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0x", 2), R"("\0x")"},
      {"it's", R"("it's")"},
      {"M\xc3\xbcller \xe2\x82\xac", "\"M\xc3\xbcller \xe2\x82\xac\""},  // printable non-ASCII
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},                        // controls
      {"\xc2\x85\xc2\xa0", R"("\u{85}\u{a0}")"},              // C1 control, no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // separators
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u{200b}\u{feff}")"},  // format characters
      {"\xee\x80\x80", R"("\u{e000}")"},                      // private use
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                // unassigned
      {"\xff\xc3", R"("\xFF\xC3")"},                          // not UTF-8
  };
  // The index in the message names the case that failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(debug_form(cases[i].text), cases[i].expected) << "case " << i;
  }
}

TEST(DebugForm, OptionalsListsRecordsAndVariants) {
  EXPECT_EQ(debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(debug_form(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  // An empty list gives just the brackets, with no separator.
  EXPECT_EQ(debug_form(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_form(std::optional<std::uint64_t>(5)), "Some(5)");
  EXPECT_EQ(debug_form(true), "true");

  std::string out;
  // An empty text member still prints its quotes, so an empty value stays visible in the log.
  DebugRecord(out, "Field").field("identifier", "3000").field("content", "").finish();
  EXPECT_EQ(out, R"(Field { identifier: "3000", content: "" })");
  out.clear();
  // The name is written as plain text, and the value goes through the integer overload, which
  // keeps its sign.
  append_debug_variant(out, "Some", std::int64_t{-3});
  EXPECT_EQ(out, "Some(-3)");
  // dbg only holds a reference, and the quoting happens when fmt formats the argument.
  EXPECT_EQ(fmt::format("x {}", dbg(std::string("y"))), R"(x "y")");
}

TEST(DebugForm, PathsDoubleBackslashes) {
  // A path's backslashes are escaped like those in any other text, so each one doubles.
  EXPECT_EQ(debug_form(std::filesystem::path("C:\\GDT\\x.gdt")), R"("C:\\GDT\\x.gdt")");
  EXPECT_EQ(path_text(path_from_text("/a/\xc3\xa4.gdt")), "/a/\xc3\xa4.gdt");
  // A name that is no Unicode text: bytes that are not UTF-8 where paths are bytes, a lone
  // surrogate where they are UTF-16.
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    // Byte 0xFF can never appear in UTF-8, so this name has no text form.
    EXPECT_EQ(path_text(std::filesystem::path("/a/\xff.gdt")), std::nullopt);
  } else {
    // 0xD800 alone is a high surrogate without its partner.
    EXPECT_EQ(path_text(std::filesystem::path(L"/a/\xd800.gdt")), std::nullopt);
  }
}

}  // namespace
}  // namespace viduvorori
