/*
 * Checks digest_of against fixed expected hex results, the empty input among them. It also checks
 * that hex text parses back to the same digest in either letter case, and that wrong lengths and
 * non-hex characters give nullopt.
 */
#include "support/content_digest.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>

namespace viduvorori {
namespace {

TEST(ContentDigestTest, IsTheSha256OfTheBytes) {
  const struct {
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto digest = digest_of(cases[i].bytes);
    // ASSERT stops the case when the digest fails, so the next line never dereferences an empty
    // expected; the streamed index names the failing case.
    ASSERT_TRUE(digest) << i;
    EXPECT_EQ(digest->hex(), cases[i].hex) << i;
  }
  // Bytes of every value, NUL included, count.
  EXPECT_NE(*digest_of(std::string("\0\xff", 2)), *digest_of(std::string("\0", 1)));
}

TEST(ContentDigestTest, HexTextRoundTripsAndRejectsAnythingElse) {
  const ContentDigest digest = *digest_of("4711");
  EXPECT_EQ(ContentDigest::from_hex(digest.hex()), digest);
  std::string upper = digest.hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ContentDigest::from_hex(upper), digest);
  std::string not_hex = digest.hex();
  // Position 7 lies inside a text of the right length, so only the digit check in from_hex can
  // reject it.
  not_hex[7] = 'g';
  // One digit short, one digit over and the empty text all fail the length check in from_hex
  // before any digit is read.
  const std::string bad[] = {"", digest.hex().substr(1), digest.hex() + "0", not_hex};
  for (const auto& text : bad) EXPECT_EQ(ContentDigest::from_hex(text), std::nullopt) << text;
}

}  // namespace
}  // namespace viduvorori
