// The checks the HTTP client makes before anything is sent. Requests that reach a server are
// tested against the lab-service simulator (tests/labclient).

#include "labclient/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

TEST(CheckHeaderValuesTest, RejectsControlCharactersButTab) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string value = "Bearer abc";
    value += static_cast<char>(byte);
    auto result = check_header_values({{"accept", "*/*"}, {"authorization", value, true}});
    bool invalid = (byte < 0x20 && byte != '\t') || byte == 0x7F;
    EXPECT_EQ(result.has_value(), !invalid) << "byte " << byte;
    if (!result) {
      EXPECT_EQ(result.error().kind, HttpErrorKind::InvalidHeader);
      // The error names the header, never its value.
      EXPECT_EQ(debug_form(result.error()).find("abc"), std::string::npos);
      EXPECT_NE(result.error().message.find("authorization"), std::string::npos);
    }
  }
}

TEST(HttpClientTest, InvalidUrlsFailBeforeAnythingIsSent) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value());
  const std::string urls[] = {
      "not a url",
      "localhost/v1/samplenumber",
      "https://",
      "https://exa mple.org/v1",
      "https://example.org:99999/v1",
      "ftp://example.org/v1",
      std::string("https://example.org/v1\0x", 24),
      "https://example.org/v1\n",
  };
  for (std::size_t i = 0; i < std::size(urls); ++i) {
    auto reply = (*client)->send({"GET", urls[i], {}, std::nullopt, {}}, {});
    ASSERT_FALSE(reply.has_value()) << "case " << i;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidUrl)
        << "case " << i << ": " << debug_form(reply.error());
  }
}

TEST(HttpClientTest, InvalidHeaderFailsBeforeAnythingIsSent) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value());
  // Port 9 of a non-routable test address: a request that left would fail with Connect or
  // Timeout, not InvalidHeader.
  auto reply = (*client)->send(
      {"GET", "https://192.0.2.1:9/v1", {{"authorization", "Bearer token\n", true}}, std::nullopt,
       {}},
      {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidHeader);
  EXPECT_EQ(debug_form(reply.error()).find("token"), std::string::npos);
}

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

TEST(HttpErrorTest, DebugForm) {
  EXPECT_EQ(debug_form(HttpError{HttpErrorKind::TooManyRedirects, "CURLE_TOO_MANY_REDIRECTS",
                                 "Maximum (10) redirects followed"}),
            "HttpError { kind: TooManyRedirects, code: CURLE_TOO_MANY_REDIRECTS, message: "
            "\"Maximum (10) redirects followed\" }");
}

}  // namespace
}  // namespace viduvorori
