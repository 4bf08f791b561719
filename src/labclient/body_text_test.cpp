/*
 * Table-driven checks of form_encode and decode_body_text: each case pairs an input with its
 * expected output, and a failing EXPECT_EQ reports the case's index. The encoding cases cover kept
 * characters, spaces, reserved and non-ASCII bytes, NUL and the empty string. The decoding cases
 * cover missing, quoted, mixed-case and unknown charsets, and ill-formed UTF-8.
 */
#include "labclient/body_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace viduvorori {
namespace {

TEST(FormEncodeTest, KeepsUnreservedEncodesTheRest) {
  struct Case {
    std::string_view id;
    std::string_view encoded;
  };
  // Expected outputs use upper-case hex, and '~' is percent-encoded too.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"%+?#&=~!'()", "%25%2B%3F%23%26%3D%7E%21%27%28%29"},
      {"ä", "%C3%A4"},
      {std::string_view("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
      {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(form_encode(cases[i].id), cases[i].encoded) << "case " << i;
  }
}

TEST(DecodeBodyTextTest, UsesTheCharsetOfTheContentType) {
  struct Case {
    std::string_view body;
    std::string_view content_type;
    std::string_view text;
  };
  // The windows-1252 case places charset after another parameter and spells it "Charset", which
  // exercises both the loop and the case folding in charset_of.
  const Case cases[] = {
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "", "Grüße"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "text/plain", "Grüße"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "text/plain; charset=utf-8", "Grüße"},
      {"Gr\xfc\xdf"
       "e",
       "text/html; charset=ISO-8859-1", "Grüße"},
      {"Gr\xfc\xdf"
       "e",
       "text/html;charset=\"latin1\"", "Grüße"},
      {"\x80 \xa4", "text/plain; format=flowed; Charset=windows-1252", "€ ¤"},
      {"\xa4 \xbc", "text/plain; charset=iso-8859-15", "€ Œ"},
      {"caf\xe9", "text/plain; charset=us-ascii", "café"},
      // Unknown charsets read as UTF-8; what does not decode becomes U+FFFD.
      {"ok \xff!", "text/plain; charset=x-unknown", "ok �!"},
      {"a\xc3", "", "a�"},
      {"\xe2\x82x", "", "�x"},
      {"\xed\xa0\x80", "", "���"},  // a surrogate is not UTF-8
      {"\xf0\x9f\x98\x80", "", "😀"},
      {std::string_view("a\0b", 3), "", std::string_view("a\0b", 3)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(decode_body_text(cases[i].body, cases[i].content_type), cases[i].text)
        << "case " << i;
  }
}

}  // namespace
}  // namespace viduvorori
