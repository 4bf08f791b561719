/*
 * Tests the Windows conversion between UTF-8 and UTF-16, and the helpers built on it. Valid text
 * must convert exactly both ways. Invalid bytes and lone surrogates must survive a round trip and
 * still read as invalid UTF-8. Path conversion and the environment functions must carry such text
 * through the system.
 */
#include "support/wide_text_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/path_text.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

TEST(WideText, UnicodeBothWays) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"plain ASCII", L"plain ASCII"},
      {"\xc3\xa4\xe2\x82\xac", L"\u00e4\u20ac"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // outside the BMP: a surrogate pair
      {std::string("nul\0inside", 10), std::wstring(L"nul\0inside", 10)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(to_wide(cases[i].utf8), cases[i].utf16) << "case " << i;
    EXPECT_EQ(from_wide(cases[i].utf16), cases[i].utf8) << "case " << i;
  }
}

TEST(WideText, TextThatIsNotUnicodeSurvivesTheRoundTripAndStaysInvalid) {
  // These include a stray continuation byte, cut-short sequences, an overlong form, an encoded
  // surrogate and a value past U+10FFFF.
  const std::string bytes[] = {"\xff",         "a\x80z",          "\xc3", "\xe2\x82", "\xc0\xaf",
                               "\xed\xb2\x80", "\xf4\x90\x80\x80"};
  for (std::size_t i = 0; i < std::size(bytes); ++i) {
    EXPECT_EQ(from_wide(to_wide(bytes[i])), bytes[i]) << "case " << i;
    EXPECT_FALSE(is_valid_utf8(from_wide(to_wide(bytes[i])))) << "case " << i;
  }
  const std::wstring lone[] = {L"\xd800", L"x\xdfff", L"\xdc80",
                               L"\xdbff"
                               L"a"};
  for (std::size_t i = 0; i < std::size(lone); ++i) {
    // The round trip starts on the wide side here, so from_wide's escaped or generalised output
    // must convert back unit for unit.
    EXPECT_EQ(to_wide(from_wide(lone[i])), lone[i]) << "case " << i;
    EXPECT_FALSE(is_valid_utf8(from_wide(lone[i]))) << "case " << i;
  }
}

TEST(WideText, PathsOfAnyNameBecomeText) {
  EXPECT_EQ(path_text(path_from_text("C:\\GDT\\\xc3\xa4.gdt")), "C:\\GDT\\\xc3\xa4.gdt");
  EXPECT_EQ(path_from_text("C:\\GDT\\\xc3\xa4.gdt").native(), L"C:\\GDT\\\u00e4.gdt");
  const std::filesystem::path lone(L"C:\\GDT\\\xd800.gdt");
  // A path holding a lone surrogate has no valid UTF-8 text, but debug_form still writes it,
  // showing the generalised bytes as escapes.
  EXPECT_EQ(path_text(lone), std::nullopt);
  EXPECT_EQ(debug_form(lone), R"("C:\\GDT\\\xED\xA0\x80.gdt")");
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // TearDown removes the variable even when a test stops early.
  void TearDown() override { unset_env_var(kName); }
  static constexpr const char* kName = "VIDUVORORI_ENV_TEST";
};

TEST_F(EnvironmentTest, SetGetAndUnset) {
  unset_env_var(kName);
  EXPECT_EQ(get_env_var(kName), std::nullopt);
  const std::string values[] = {"one", "", "\xc3\xa4\xe2\x82\xac \xf0\x9f\x98\x80",
                                std::string(5000, 'x'), "\xff"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    set_env_var(kName, values[i]);
    EXPECT_EQ(get_env_var(kName), values[i]) << "case " << i;
  }
  unset_env_var(kName);
  EXPECT_EQ(get_env_var(kName), std::nullopt);
}

TEST_F(EnvironmentTest, TheCRuntimeSeesTheChange) {
  set_env_var(kName, "\xc3\xa4");
  // The C runtime's own copy is read here, so set_env_var must update what _wgetenv sees and not
  // just the process block.
  const wchar_t* seen = _wgetenv(L"VIDUVORORI_ENV_TEST");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(std::wstring(seen), L"\u00e4");
  unset_env_var(kName);
  EXPECT_EQ(_wgetenv(L"VIDUVORORI_ENV_TEST"), nullptr);
}

}  // namespace
}  // namespace viduvorori
