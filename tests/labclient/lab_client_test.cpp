// The lab client against the lab-service simulator over real HTTPS on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "labclient/lab_client.hpp"
#include "labsim/labsim.hpp"

namespace viduvorori {
namespace {

using labsim::Behaviour;
using labsim::Simulator;
using std::chrono::milliseconds;

constexpr std::string_view kToken = "s3cr3t-t0ken";

std::string pki(std::string_view name) {
  return std::string(VIDUVORORI_TEST_PKI_DIR) + "/" + std::string(name);
}

std::unique_ptr<Simulator> start_simulator(std::string cert = pki("server.pem"),
                                           std::string key = pki("server.key")) {
  labsim::Options options;
  options.cert_path = std::move(cert);
  options.key_path = std::move(key);
  options.token = std::string(kToken);
  auto simulator = Simulator::start(std::move(options));
  if (!simulator) ADD_FAILURE() << simulator.error();
  return simulator ? std::move(*simulator) : nullptr;
}

SampleNumberRequest patient() {
  return {"1961-04-03", "Müller", "Anna", "42", Sex::Female};
}

template <class E>
std::string error_text(const E& error) {
  return debug_form(error);
}

class LabClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy of the machine must not take loopback requests.
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  }

  void SetUp() override {
    simulator_ = start_simulator();
    ASSERT_TRUE(simulator_);
    auto configuration = LabClientConfiguration::create_default();
    ASSERT_TRUE(configuration.has_value()) << debug_form(configuration.error());
    configuration_.emplace(std::move(*configuration));
    configuration_->base_url = simulator_->base_url();
    configuration_->user_agent = "dovudededi/0.1.0";
    configuration_->bearer_token = std::string(kToken);
  }

  // The client first: its open connections end before the server stops.
  void TearDown() override { configuration_.reset(); }

  SampleInfo issue_sample() {
    auto info = post_sample_number(*configuration_, patient());
    EXPECT_TRUE(info.has_value()) << (info ? "" : error_text(info.error()));
    simulator_->clear_requests();
    return info.value_or(SampleInfo{});
  }

  std::unique_ptr<Simulator> simulator_;
  std::optional<LabClientConfiguration> configuration_;
};

TEST_F(LabClientTest, DefaultConfiguration) {
  auto configuration = LabClientConfiguration::create_default();
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->base_url, "https://localhost.invalid/v1");
  EXPECT_EQ(configuration->user_agent, "viduvorori-labclient");
  EXPECT_FALSE(configuration->bearer_token.has_value());
  EXPECT_EQ(configuration->head_timeout, milliseconds(30000));
  EXPECT_EQ(configuration->body_timeout, milliseconds(30000));
}

TEST_F(LabClientTest, IssuesSampleAndDownloadsItsPdf) {
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_TRUE(info.has_value()) << error_text(info.error());
  EXPECT_EQ(info->practice_number, 4711);
  EXPECT_EQ(info->full_sample_number, fmt::format("4711-{:06}", info->sample_number));

  auto reply = get_sample_number_pdf(*configuration_, info->sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << error_text(reply.error());
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->content_type(), "application/pdf");
  auto bytes = reply->read_bytes();
  ASSERT_TRUE(bytes.has_value()) << debug_form(bytes.error());
  EXPECT_TRUE(bytes->starts_with("%PDF-1.4\n"));
  EXPECT_NE(bytes->find("(" + info->full_sample_number + ") Tj"), std::string::npos);

  auto requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/samplenumber");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/samplenumber/" + info->sample_id.to_string() + "/pdf");
}

TEST_F(LabClientTest, SendsTheHeaders) {
  issue_sample();
  ASSERT_TRUE(post_sample_number(*configuration_, patient()).has_value());
  EXPECT_FALSE(get_sample_number_pdf(*configuration_, "x").has_value());
  auto requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.header("user-agent"), "dovudededi/0.1.0") << "request " << i;
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kToken)) << "request " << i;
    EXPECT_EQ(request.header("accept"), "*/*") << "request " << i;
    EXPECT_FALSE(request.header("expect").has_value()) << "request " << i;
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"accept", "authorization", "host", "user-agent"};
    if (i == 0) expected = {"accept", "authorization", "content-length", "content-type", "host",
                            "user-agent"};
    EXPECT_EQ(names, expected) << "request " << i;
  }
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[1].header("content-type").has_value());
}

TEST_F(LabClientTest, LeavesOutAbsentUserAgentAndToken) {
  configuration_->user_agent.reset();
  configuration_->bearer_token.reset();
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().response_error());
  EXPECT_EQ(info.error().response_error()->status, 401);
  auto requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("user-agent").has_value());
  EXPECT_FALSE(requests[0].header("authorization").has_value());
  EXPECT_EQ(requests[0].header("accept"), "*/*");
}

TEST_F(LabClientTest, SendsRequestBodyBytesAsWritten) {
  struct Case {
    SampleNumberRequest request;
    std::string_view body;
  };
  const Case cases[] = {
      {{std::nullopt, "O\"Brien\\", "Jean\nLuc", "7/8", Sex::Male},
       R"({"patientBirthday":null,"patientFamilyName":"O\"Brien\\","patientGivenName":"Jean\nLuc","patientNumber":"7/8","sex":"MALE"})"},
      {{"1961-04-03", "Weiß-Öztürk", "Zoë", "ä", Sex::Diverse},
       R"({"patientBirthday":"1961-04-03","patientFamilyName":"Weiß-Öztürk","patientGivenName":"Zoë","patientNumber":"ä","sex":"DIVERSE"})"},
      {{std::nullopt, "", "", "", Sex::Unknown},
       R"({"patientBirthday":null,"patientFamilyName":"","patientGivenName":"","patientNumber":"","sex":"UNKNOWN"})"},
      {{std::nullopt, "\x01\x1f\b\f\r\t", "", "", Sex::Female},
       R"({"patientBirthday":null,"patientFamilyName":"\u0001\u001f\b\f\r\t","patientGivenName":"","patientNumber":"","sex":"FEMALE"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    simulator_->clear_requests();
    auto info = post_sample_number(*configuration_, cases[i].request);
    EXPECT_TRUE(info.has_value()) << "case " << i << ": " << error_text(info.error());
    auto requests = simulator_->requests();
    ASSERT_EQ(requests.size(), 1u) << "case " << i;
    EXPECT_EQ(requests[0].body, cases[i].body) << "case " << i;
    EXPECT_EQ(requests[0].header("content-length"), std::to_string(cases[i].body.size()));
  }
}

// How a reply status and body come back from each operation.
TEST_F(LabClientTest, ClassifiesRepliesOfThePdfDownload) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // debug form of the error, or "ok:" and the bytes read
  };
  const Case cases[] = {
      {404, "[]", "application/json",
       R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(Status404) }))"},
      {500, "[]", "application/json",
       R"(ResponseError(ResponseContent { status: 500, content: "[]", entity: Some(Status404) }))"},
      {404, R"({"a":1})", "application/json",
       R"(ResponseError(ResponseContent { status: 404, content: "{\"a\":1}", entity: Some(UnknownValue({"a":1})) }))"},
      {404, "", "application/json",
       R"(ResponseError(ResponseContent { status: 404, content: "", entity: None }))"},
      {500, "<html><body>Fehler</body></html>\n", "text/html",
       R"(ResponseError(ResponseContent { status: 500, content: "<html><body>Fehler</body></html>\n", entity: None }))"},
      {503, "\"Wartung \xe4\"", "application/json; charset=ISO-8859-1",
       R"(ResponseError(ResponseContent { status: 503, content: "\"Wartung ä\"", entity: Some(UnknownValue("Wartung ä")) }))"},
      {400, "[]", "text/plain", R"(ResponseError(ResponseContent { status: 400, content: "[]", entity: Some(Status404) }))"},
      {599, "[] x", "text/plain", R"(ResponseError(ResponseContent { status: 599, content: "[] x", entity: None }))"},
      {200, "not a pdf", "text/plain", "ok:not a pdf"},
      {204, "", "", "ok:"},
      {399, "three", "text/plain", "ok:three"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Behaviour behaviour;
    behaviour.status = cases[i].status;
    behaviour.body = cases[i].body;
    behaviour.content_type = cases[i].content_type;
    simulator_->set_behaviour(behaviour);
    auto reply = get_sample_number_pdf(*configuration_, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    std::string got;
    if (reply) {
      auto bytes = reply->read_bytes();
      got = bytes ? "ok:" + *bytes : "read failed: " + debug_form(bytes.error());
    } else {
      got = error_text(reply.error());
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

TEST_F(LabClientTest, ClassifiesRepliesOfTheSampleNumberRequest) {
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;  // of the debug form of the error, or "ok"
  };
  const std::string info =
      R"({"fullSampleNumber":"1-2","practiceNumber":1,"sampleId":"67E55044-10B1-426F-9247-BB680E5FE0C8","sampleNumber":2})";
  const Case cases[] = {
      {401, R"({"error":"unauthorized"})",
       R"(ResponseError(ResponseContent { status: 401, content: "{\"error\":\"unauthorized\"}", entity: Some(UnknownValue({"error":"unauthorized"})) }))"},
      {404, "[]",
       R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(UnknownValue([])) }))"},
      {500, "<html/>", R"(ResponseError(ResponseContent { status: 500, content: "<html/>", entity: None }))"},
      {204, "", "Json(JsonError { message: "},
      {200, "{}", "Json(JsonError { message: \"missing field"},
      {200, info + "\n", "ok"},
      {201, info + "\n" + info, "Json(JsonError { message: "},
      // A 3xx without a location is not followed: a success whose body does not decode.
      {302, "", "Json(JsonError { message: "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Behaviour behaviour;
    behaviour.status = cases[i].status;
    behaviour.body = cases[i].body;
    simulator_->set_behaviour(behaviour);
    auto result = post_sample_number(*configuration_, patient());
    std::string got = result ? "ok" : error_text(result.error());
    EXPECT_TRUE(got.starts_with(cases[i].expected_prefix))
        << "case " << i << ": " << got;
    if (result) {
      EXPECT_EQ(result->sample_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
  }
}

TEST_F(LabClientTest, UnissuedIdGivesStatus404AndEncodesTheId) {
  auto reply = get_sample_number_pdf(*configuration_, "a/b c");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(error_text(reply.error()),
            R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(Status404) }))");
  auto requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/samplenumber/a%2Fb+c/pdf");
}

TEST_F(LabClientTest, InvalidHeaderValueSendsNothing) {
  const std::string tokens[] = {std::string(kToken) + "\n", std::string(kToken) + "\r",
                                "a\x7f", std::string("a\0b", 3)};
  for (std::size_t i = 0; i < std::size(tokens); ++i) {
    configuration_->bearer_token = tokens[i];
    auto info = post_sample_number(*configuration_, patient());
    ASSERT_FALSE(info.has_value()) << "case " << i;
    ASSERT_TRUE(info.error().http()) << "case " << i << ": " << error_text(info.error());
    EXPECT_EQ(info.error().http()->kind, HttpErrorKind::InvalidHeader) << "case " << i;
    EXPECT_EQ(error_text(info.error()).find(kToken), std::string::npos) << "case " << i;
  }
  configuration_->bearer_token = std::string(kToken);
  configuration_->user_agent = "agent\n";
  EXPECT_FALSE(get_sample_number_pdf(*configuration_, "x").has_value());
  EXPECT_TRUE(simulator_->requests().empty());
}

TEST_F(LabClientTest, InvalidUrlSendsNothing) {
  const std::string bases[] = {"localhost/v1", "https://local host/v1", "",
                               simulator_->base_url() + " "};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    configuration_->base_url = bases[i];
    auto info = post_sample_number(*configuration_, patient());
    ASSERT_FALSE(info.has_value()) << "case " << i;
    ASSERT_TRUE(info.error().http()) << "case " << i << ": " << error_text(info.error());
    EXPECT_EQ(info.error().http()->kind, HttpErrorKind::InvalidUrl)
        << "case " << i << ": " << error_text(info.error());
  }
  EXPECT_TRUE(simulator_->requests().empty());
}

TEST_F(LabClientTest, UntrustedCertificateFails) {
  auto untrusted = start_simulator(pki("untrusted-server.pem"), pki("untrusted-server.key"));
  ASSERT_TRUE(untrusted);
  configuration_->base_url = untrusted->base_url();
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << error_text(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Tls) << error_text(info.error());
  EXPECT_TRUE(untrusted->requests().empty());
}

TEST_F(LabClientTest, FollowsTenRedirectsButNotEleven) {
  SampleInfo info = issue_sample();
  const std::string id = info.sample_id.to_string();
  for (int hops : {1, 10, 11}) {
    simulator_->clear_requests();
    Behaviour behaviour;
    behaviour.redirect_hops = hops;
    simulator_->set_behaviour(behaviour);
    auto reply = get_sample_number_pdf(*configuration_, id);
    if (hops <= 10) {
      ASSERT_TRUE(reply.has_value()) << hops << ": " << error_text(reply.error());
      auto bytes = reply->read_bytes();
      ASSERT_TRUE(bytes.has_value()) << hops;
      EXPECT_TRUE(bytes->starts_with("%PDF-")) << hops;
      // The token went along on every hop to the same host.
      auto requests = simulator_->requests();
      ASSERT_EQ(requests.size(), static_cast<std::size_t>(hops + 1));
      for (const auto& request : requests) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kToken));
      }
    } else {
      ASSERT_FALSE(reply.has_value());
      ASSERT_TRUE(reply.error().http()) << error_text(reply.error());
      EXPECT_EQ(reply.error().http()->kind, HttpErrorKind::TooManyRedirects);
      EXPECT_EQ(reply.error().http()->code, "CURLE_TOO_MANY_REDIRECTS");
      EXPECT_EQ(simulator_->requests().size(), 11u);
    }
  }
}

TEST_F(LabClientTest, RedirectToAnotherHostOrPortCarriesNoToken) {
  SampleInfo info = issue_sample();
  auto other = start_simulator();
  ASSERT_TRUE(other);
  struct Case {
    std::string redirect_base;
    Simulator* target;
  };
  const Case cases[] = {
      {fmt::format("https://127.0.0.1:{}", simulator_->port()), simulator_.get()},
      {fmt::format("https://localhost:{}", other->port()), other.get()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    simulator_->clear_requests();
    other->clear_requests();
    Behaviour behaviour;
    behaviour.redirect_hops = 2;
    behaviour.redirect_base = cases[i].redirect_base;
    simulator_->set_behaviour(behaviour);
    auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
    ASSERT_FALSE(reply.has_value()) << "case " << i;
    ASSERT_TRUE(reply.error().response_error()) << "case " << i << ": " << error_text(reply.error());
    EXPECT_EQ(reply.error().response_error()->status, 401) << "case " << i;
    auto requests = cases[i].target->requests();
    ASSERT_FALSE(requests.empty()) << "case " << i;
    const auto& last = requests.back();
    EXPECT_TRUE(last.target.starts_with("/hop/2/v1/samplenumber/")) << "case " << i;
    EXPECT_FALSE(last.header("authorization").has_value()) << "case " << i;
  }
  configuration_.reset();  // its kept-alive connection would hold up the other server's stop
}

TEST_F(LabClientTest, RedirectToPlainHttpIsRefused) {
  labsim::Options options;
  options.token = std::string(kToken);
  auto plain = Simulator::start(options);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  Behaviour behaviour;
  behaviour.redirect_hops = 1;
  behaviour.redirect_base = fmt::format("http://localhost:{}", (*plain)->port());
  simulator_->set_behaviour(behaviour);
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << error_text(info.error());
  EXPECT_EQ(info.error().http()->code, "CURLE_UNSUPPORTED_PROTOCOL") << error_text(info.error());
  EXPECT_TRUE((*plain)->requests().empty());
}

TEST_F(LabClientTest, SlowReplyHeadTimesOut) {
  configuration_->head_timeout = milliseconds(300);
  Behaviour behaviour;
  behaviour.head_delay = milliseconds(4000);
  simulator_->set_behaviour(behaviour);
  auto started = std::chrono::steady_clock::now();
  auto info = post_sample_number(*configuration_, patient());
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << error_text(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Timeout) << error_text(info.error());
  EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(LabClientTest, HeadWithinTimeoutSucceeds) {
  configuration_->head_timeout = milliseconds(3000);
  Behaviour behaviour;
  behaviour.head_delay = milliseconds(300);
  simulator_->set_behaviour(behaviour);
  auto info = post_sample_number(*configuration_, patient());
  EXPECT_TRUE(info.has_value()) << error_text(info.error());
}

TEST_F(LabClientTest, BodyFailureSurfacesFromReadBytes) {
  SampleInfo info = issue_sample();
  struct Case {
    bool cut;
    milliseconds delay;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {true, milliseconds(0), HttpErrorKind::Transfer},
      {false, milliseconds(4000), HttpErrorKind::Timeout},
  };
  configuration_->body_timeout = milliseconds(300);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Behaviour behaviour;
    behaviour.cut_body = cases[i].cut;
    behaviour.body_delay = cases[i].delay;
    simulator_->set_behaviour(behaviour);
    auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
    ASSERT_TRUE(reply.has_value()) << "case " << i << ": " << error_text(reply.error());
    auto bytes = reply->read_bytes();
    ASSERT_FALSE(bytes.has_value()) << "case " << i;
    EXPECT_EQ(bytes.error().kind, cases[i].kind) << "case " << i << ": " << debug_form(bytes.error());

    // The same failure on the sample-number request or an error reply is `Http`.
    auto sample = post_sample_number(*configuration_, patient());
    ASSERT_FALSE(sample.has_value()) << "case " << i;
    EXPECT_TRUE(sample.error().http()) << "case " << i << ": " << error_text(sample.error());
    behaviour.status = 500;
    behaviour.body = "<html>Fehler beim Erzeugen</html>";
    simulator_->set_behaviour(behaviour);
    auto failed = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
    ASSERT_FALSE(failed.has_value()) << "case " << i;
    EXPECT_TRUE(failed.error().http()) << "case " << i << ": " << error_text(failed.error());
  }
}

// The body limits of the default configuration, against bodies the simulator pads with blanks:
// a success body past 32 MiB fails its read, an error body is kept to its first 1 MiB.
TEST_F(LabClientTest, BodiesWithinTheirLimits) {
  SampleInfo info = issue_sample();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string too_large =
      R"(HttpError { kind: TooLarge, code: BodyTooLarge, message: "the reply body is longer than 33554432 bytes" })";
  enum class Operation { Pdf, SampleNumber };
  struct Case {
    Operation operation;
    std::optional<int> status;
    std::string body;
    std::uint64_t length;
    bool chunked;
    std::string expected;  // "ok:" and the size read, or the outcome as summed up below
  };
  const Case cases[] = {
      {Operation::Pdf, std::nullopt, "", 32 * kMiB, false, "ok:33554432"},
      {Operation::Pdf, std::nullopt, "", 32 * kMiB, true, "ok:33554432"},
      // Refused by its announced length, or as it arrives when none is announced.
      {Operation::Pdf, std::nullopt, "", 32 * kMiB + 1, false, "read failed: " + too_large},
      {Operation::Pdf, std::nullopt, "", 32 * kMiB + 1, true, "read failed: " + too_large},
      {Operation::SampleNumber, std::nullopt, "", 32 * kMiB + 1, true, "Http(" + too_large + ")"},
      {Operation::Pdf, 500, "[]", kMiB, false, "500, 1048576 bytes, Some(Status404)"},
      {Operation::Pdf, 404, "[]", kMiB + 1, false, "404, 1048576 bytes, Some(Status404)"},
      {Operation::Pdf, 503, "[]", 64 * kMiB, true, "503, 1048576 bytes, Some(Status404)"},
      {Operation::SampleNumber, 400, R"({"error":")", 2 * kMiB, false, "400, 1048576 bytes, None"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Behaviour behaviour;
    behaviour.applies_to = cases[i].operation == Operation::Pdf ? Behaviour::Requests::Pdf
                                                                : Behaviour::Requests::SampleNumber;
    behaviour.status = cases[i].status;
    behaviour.body = cases[i].body;
    behaviour.body_length = cases[i].length;
    behaviour.chunked = cases[i].chunked;
    simulator_->set_behaviour(behaviour);
    auto summary = [](const auto& error) {
      const auto* content = error.response_error();
      if (content == nullptr) return error_text(error);
      return fmt::format("{}, {} bytes, {}", content->status, content->content.size(),
                         content->entity ? "Some(" + debug_form(*content->entity) + ")" : "None");
    };
    std::string got;
    if (cases[i].operation == Operation::SampleNumber) {
      auto sample = post_sample_number(*configuration_, patient());
      got = sample ? "ok" : summary(sample.error());
    } else if (auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string())) {
      auto bytes = reply->read_bytes();
      got =
          bytes ? fmt::format("ok:{}", bytes->size()) : "read failed: " + debug_form(bytes.error());
    } else {
      got = summary(reply.error());
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

TEST_F(LabClientTest, SlowBodyWithinTimeoutIsRead) {
  SampleInfo info = issue_sample();
  configuration_->body_timeout = milliseconds(3000);
  Behaviour behaviour;
  behaviour.body_delay = milliseconds(300);
  simulator_->set_behaviour(behaviour);
  auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << error_text(reply.error());
  auto bytes = reply->read_bytes();
  ASSERT_TRUE(bytes.has_value()) << debug_form(bytes.error());
  EXPECT_TRUE(bytes->ends_with("%%EOF\n"));
}

TEST_F(LabClientTest, UnreachableServerIsHttpError) {
  int port = simulator_->port();
  configuration_.reset();
  simulator_.reset();
  auto configuration = LabClientConfiguration::create_default();
  ASSERT_TRUE(configuration.has_value());
  configuration->base_url = fmt::format("https://localhost:{}/v1", port);
  auto info = post_sample_number(*configuration, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << error_text(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Connect) << error_text(info.error());
}

}  // namespace
}  // namespace viduvorori
