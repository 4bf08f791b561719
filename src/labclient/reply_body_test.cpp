#include "labclient/reply_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

// What both clients do with the bytes of a body as they arrive.
TEST(BodyLimitsTest, SuccessBodiesFailPastTheirLimitErrorBodiesAreCut) {
  const HttpBodyLimits limits{10, 4};
  struct Case {
    std::uint16_t status;
    std::string before;  // the body so far
    std::string data;    // what arrives
    BodyIntake intake;
    std::string after;
  };
  const Case cases[] = {
      {200, "12345", "67890", BodyIntake::Taken, "1234567890"},
      {200, "12345", "678901", BodyIntake::TooLarge, "12345"},
      {200, "1234567890", "", BodyIntake::Taken, "1234567890"},
      {399, "", "12345678901", BodyIntake::TooLarge, ""},
      {400, "12", "34", BodyIntake::Taken, "1234"},
      {404, "12", "345", BodyIntake::Cut, "1234"},
      {599, "1234", "5", BodyIntake::Cut, "1234"},
      {600, "1234", "5", BodyIntake::Taken, "12345"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string body = cases[i].before;
    EXPECT_EQ(take_body_bytes(body, cases[i].data, cases[i].status, limits), cases[i].intake)
        << "case " << i;
    EXPECT_EQ(body, cases[i].after) << "case " << i;
  }
  // An announced length: only a success body is refused before it is read.
  EXPECT_FALSE(announced_too_large(10, 200, limits));
  EXPECT_TRUE(announced_too_large(11, 200, limits));
  EXPECT_FALSE(announced_too_large(11, 500, limits));
  EXPECT_EQ(debug_form(body_too_large(10)),
            "HttpError { kind: TooLarge, code: BodyTooLarge, message: \"the reply body is longer "
            "than 10 bytes\" }");
}

TEST(BodyLimitsTest, ReadsContentLengthValues) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"33554433", 33554433},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 18446744073709551615u},
      {"99999999999999999999999", 18446744073709551615u},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parse_content_length(cases[i].first), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace viduvorori
