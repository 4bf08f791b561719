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
  auto reply = (*client)->send({"GET",
                                "https://192.0.2.1:9/v1",
                                {{"authorization", "Bearer token\n", true}},
                                std::nullopt,
                                {}},
                               {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidHeader);
  EXPECT_EQ(debug_form(reply.error()).find("token"), std::string::npos);
}

TEST(HttpErrorTest, DebugForm) {
  EXPECT_EQ(debug_form(HttpError{HttpErrorKind::TooManyRedirects, "CURLE_TOO_MANY_REDIRECTS",
                                 "Maximum (10) redirects followed"}),
            "HttpError { kind: TooManyRedirects, code: CURLE_TOO_MANY_REDIRECTS, message: "
            "\"Maximum (10) redirects followed\" }");
}

}  // namespace
}  // namespace viduvorori
