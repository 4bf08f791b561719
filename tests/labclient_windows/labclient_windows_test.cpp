// The lab client on WinHTTP, under Wine, against the host's lab-service simulators over real
// HTTPS on loopback (started by labsim_fixture_windows.sh; their ports in
// VIDUVORORI_LABSIM_DIR). The simulators record every request; /_control/ tells them how to
// answer and what they received.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "labclient/lab_client.hpp"
#include "labclient/wire_models.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kToken = "s3cr3t-t0ken";

int simulator_port(const std::string& name) {
  std::ifstream in(std::string(VIDUVORORI_LABSIM_DIR) + "/" + name + ".port");
  int port = 0;
  in >> port;
  return port;
}

std::string origin(const std::string& name, std::string_view scheme = "https") {
  return std::string(scheme) + "://localhost:" + std::to_string(simulator_port(name));
}

// The control side of a simulator, spoken through a client of its own.
class SimulatorControl {
 public:
  explicit SimulatorControl(std::string origin) : origin_(std::move(origin)) {
    auto client = HttpClient::create({});
    EXPECT_TRUE(client.has_value());
    if (client) client_ = std::move(*client);
  }

  // Forgets the recorded requests and the behaviour.
  void reset() { call("POST", "/_control/reset", "{}"); }
  void set_behaviour(const json& behaviour) {
    call("POST", "/_control/behaviour", behaviour.dump());
  }
  // The requests received since the last reset: method, target, path, headers, body.
  json requests() {
    json all = json::parse(call("GET", "/_control/requests", std::nullopt), nullptr, false);
    EXPECT_TRUE(all.is_array());
    return all.is_array() ? all : json::array();
  }

 private:
  std::string call(std::string method, std::string path, std::optional<std::string> body) {
    if (!client_) return {};
    HttpRequest request{std::move(method), origin_ + path, {}, std::move(body), {}};
    auto reply = client_->send(request, {});
    EXPECT_TRUE(reply.has_value()) << path << ": " << debug_form(reply.error());
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << path << ": " << reply->body;
    return reply->body;
  }

  std::string origin_;
  std::unique_ptr<HttpClient> client_;
};

// The values of the header `name` in a recorded request.
std::vector<std::string> header_values(const json& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& header : request["headers"]) {
    if (header[0] == name) values.push_back(header[1]);
  }
  return values;
}

using Values = std::vector<std::string>;

SampleNumberRequest patient() { return {"1961-04-03", "Müller", "Anna", "42", Sex::Female}; }

class LabClientWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      set_environment(name, "");
    }
  }

  static void set_environment(const std::string& name, const std::string& value) {
    std::string assignment = name + "=" + value;  // an empty value removes the variable
    ASSERT_EQ(_putenv(assignment.c_str()), 0) << name;
  }

  void SetUp() override {
    ASSERT_NE(simulator_port("main"), 0) << "no simulator; see labsim_fixture_windows.sh";
    main_.reset();
    other_.reset();
    auto configuration = LabClientConfiguration::create_default();
    ASSERT_TRUE(configuration.has_value()) << debug_form(configuration.error());
    configuration_.emplace(std::move(*configuration));
    configuration_->base_url = origin("main") + "/v1";
    configuration_->user_agent = "dovudededi/0.1.0";
    configuration_->bearer_token = std::string(kToken);
  }

  void TearDown() override {
    configuration_.reset();
    SetUpTestSuite();
  }

  SampleInfo issue_sample() {
    auto info = post_sample_number(*configuration_, patient());
    EXPECT_TRUE(info.has_value()) << (info ? "" : debug_form(info.error()));
    main_.reset();
    return info.value_or(SampleInfo{});
  }

  SimulatorControl main_{origin("main")};
  SimulatorControl other_{origin("other")};
  std::optional<LabClientConfiguration> configuration_;
};

TEST_F(LabClientWindowsTest, PostsAndGetsWithTheHeaders) {
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_TRUE(info.has_value()) << debug_form(info.error());
  EXPECT_EQ(info->practice_number, 4711);
  auto reply = get_sample_number_pdf(*configuration_, info->sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->content_type(), "application/pdf");
  auto bytes = reply->read_bytes();
  ASSERT_TRUE(bytes.has_value()) << debug_form(bytes.error());
  EXPECT_TRUE(bytes->starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(bytes->ends_with("%%EOF\n"));

  json requests = main_.requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/v1/samplenumber");
  EXPECT_EQ(requests[0]["body"], to_json(patient()));
  EXPECT_EQ(header_values(requests[0], "content-type"), Values{"application/json"});
  EXPECT_EQ(header_values(requests[0], "content-length"),
            Values{std::to_string(to_json(patient()).size())});
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["target"], "/v1/samplenumber/" + info->sample_id.to_string() + "/pdf");
  EXPECT_EQ(header_values(requests[1], "content-type"), Values{});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const json& request = requests[i];
    EXPECT_EQ(header_values(request, "authorization"), Values{"Bearer " + std::string(kToken)})
        << "request " << i;
    EXPECT_EQ(header_values(request, "user-agent"), Values{"dovudededi/0.1.0"}) << "request " << i;
    EXPECT_EQ(header_values(request, "accept"), Values{"*/*"}) << "request " << i;
    EXPECT_EQ(header_values(request, "expect"), Values{}) << "request " << i;
    EXPECT_EQ(header_values(request, "cookie"), Values{}) << "request " << i;
  }
}

TEST_F(LabClientWindowsTest, ErrorRepliesAreResponseErrors) {
  auto reply = get_sample_number_pdf(*configuration_, "a/b c");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(
      debug_form(reply.error()),
      R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(Status404) }))");
  json requests = main_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/v1/samplenumber/a%2Fb+c/pdf");

  // The simulator asks for the token.
  configuration_->bearer_token.reset();
  configuration_->user_agent.reset();
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().response_error()) << debug_form(info.error());
  EXPECT_EQ(info.error().response_error()->status, 401);
  EXPECT_TRUE(info.error().response_error()->entity.has_value()) << debug_form(info.error());
  requests = main_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_values(requests[1], "authorization"), Values{});
  EXPECT_EQ(header_values(requests[1], "user-agent"), Values{});
  EXPECT_EQ(header_values(requests[1], "accept"), Values{"*/*"});

  main_.set_behaviour(
      {{"status", 500}, {"body", "<html>Fehler</html>\n"}, {"content_type", "text/html"}});
  info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(
      debug_form(info.error()),
      R"(ResponseError(ResponseContent { status: 500, content: "<html>Fehler</html>\n", entity: None }))");
}

TEST_F(LabClientWindowsTest, TokenWithLineFeedSendsNothing) {
  configuration_->bearer_token = std::string(kToken) + "\n";
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::InvalidHeader);
  EXPECT_EQ(debug_form(info.error()).find(kToken), std::string::npos);
  EXPECT_TRUE(main_.requests().empty());
}

TEST_F(LabClientWindowsTest, FollowsTenRedirectsButNotEleven) {
  SampleInfo info = issue_sample();
  for (int hops : {1, 10, 11}) {
    main_.reset();
    main_.set_behaviour({{"redirect_hops", hops}});
    auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
    json requests = main_.requests();
    if (hops <= 10) {
      ASSERT_TRUE(reply.has_value()) << hops << ": " << debug_form(reply.error());
      auto bytes = reply->read_bytes();
      ASSERT_TRUE(bytes.has_value()) << hops;
      EXPECT_TRUE(bytes->starts_with("%PDF-")) << hops;
      ASSERT_EQ(requests.size(), static_cast<std::size_t>(hops + 1)) << hops;
      for (const auto& request : requests) {
        EXPECT_EQ(header_values(request, "authorization"), Values{"Bearer " + std::string(kToken)})
            << hops << ": " << request["target"];
      }
    } else {
      ASSERT_FALSE(reply.has_value());
      ASSERT_TRUE(reply.error().http()) << debug_form(reply.error());
      EXPECT_EQ(reply.error().http()->kind, HttpErrorKind::TooManyRedirects);
      EXPECT_EQ(requests.size(), 11u);
    }
  }
}

TEST_F(LabClientWindowsTest, TokenStaysOnItsOrigin) {
  SampleInfo info = issue_sample();
  // To the same origin, written out in full: the token goes along.
  main_.set_behaviour({{"redirect_hops", 2}, {"redirect_base", origin("main")}});
  auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
  json requests = main_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(header_values(requests[2], "authorization"), Values{"Bearer " + std::string(kToken)});

  // To another port: the server there gets no token and refuses.
  main_.reset();
  main_.set_behaviour({{"redirect_hops", 2}, {"redirect_base", origin("other")}});
  reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().response_error()) << debug_form(reply.error());
  EXPECT_EQ(reply.error().response_error()->status, 401);
  requests = other_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["target"].get<std::string>().starts_with("/hop/2/v1/samplenumber/"));
  EXPECT_EQ(header_values(requests[0], "authorization"), Values{});
  EXPECT_EQ(header_values(requests[0], "accept"), Values{"*/*"});
}

TEST_F(LabClientWindowsTest, RedirectToPlainHttpIsRefused) {
  SimulatorControl plain(origin("plain", "http"));
  plain.reset();
  main_.set_behaviour({{"redirect_hops", 1}, {"redirect_base", origin("plain", "http")}});
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->code, "ERROR_WINHTTP_REDIRECT_FAILED") << debug_form(info.error());
  EXPECT_TRUE(plain.requests().empty());

  // A service that is plain http itself gets its token.
  configuration_->base_url = origin("plain", "http") + "/v1";
  auto plain_info = post_sample_number(*configuration_, patient());
  EXPECT_TRUE(plain_info.has_value()) << debug_form(plain_info.error());
}

TEST_F(LabClientWindowsTest, UntrustedCertificateFails) {
  configuration_->base_url = origin("untrusted") + "/v1";
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  // Wine reports every rejection as ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Tls) << debug_form(info.error());
}

TEST_F(LabClientWindowsTest, SlowReplyHeadTimesOut) {
  configuration_->head_timeout = milliseconds(300);
  main_.set_behaviour({{"head_delay_ms", 4000}});
  auto started = std::chrono::steady_clock::now();
  auto info = post_sample_number(*configuration_, patient());
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Timeout) << debug_form(info.error());
  EXPECT_LT(elapsed, milliseconds(3000));

  configuration_->head_timeout = milliseconds(3000);
  main_.set_behaviour({{"head_delay_ms", 300}});
  info = post_sample_number(*configuration_, patient());
  EXPECT_TRUE(info.has_value()) << debug_form(info.error());
}

TEST_F(LabClientWindowsTest, BodyFailureSurfacesFromReadBytes) {
  SampleInfo info = issue_sample();
  struct Case {
    json behaviour;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {{{"cut_body", true}}, HttpErrorKind::Transfer},
      {{{"body_delay_ms", 1500}}, HttpErrorKind::Timeout},
  };
  configuration_->body_timeout = milliseconds(300);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    main_.set_behaviour(cases[i].behaviour);
    auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
    ASSERT_TRUE(reply.has_value()) << "case " << i << ": " << debug_form(reply.error());
    auto bytes = reply->read_bytes();
    ASSERT_FALSE(bytes.has_value()) << "case " << i;
    EXPECT_EQ(bytes.error().kind, cases[i].kind)
        << "case " << i << ": " << debug_form(bytes.error());
  }
  configuration_->body_timeout = milliseconds(3000);
  main_.set_behaviour({{"body_delay_ms", 300}});
  auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
  auto bytes = reply->read_bytes();
  ASSERT_TRUE(bytes.has_value()) << debug_form(bytes.error());
  EXPECT_TRUE(bytes->ends_with("%%EOF\n"));
}

// The body limits of the default configuration, against bodies the simulator pads with blanks:
// a success body past 32 MiB fails its read, an error body is kept to its first 1 MiB.
TEST_F(LabClientWindowsTest, BodiesWithinTheirLimits) {
  SampleInfo info = issue_sample();
  const std::string too_large =
      R"(HttpError { kind: TooLarge, code: BodyTooLarge, message: "the reply body is longer than 33554432 bytes" })";
  const std::int64_t limit = 32 * 1024 * 1024;
  const std::int64_t error_limit = 1024 * 1024;
  struct Case {
    json behaviour;
    std::string expected;  // "ok:" and the size read, or the outcome as summed up below
  };
  const Case cases[] = {
      {{{"applies_to", "pdf"}, {"body_length", limit}}, "ok:33554432"},
      {{{"applies_to", "pdf"}, {"body_length", limit}, {"chunked", true}}, "ok:33554432"},
      {{{"applies_to", "pdf"}, {"body_length", limit + 1}}, "read failed: " + too_large},
      {{{"applies_to", "pdf"}, {"body_length", limit + 1}, {"chunked", true}},
       "read failed: " + too_large},
      {{{"applies_to", "samplenumber"}, {"body_length", limit + 1}, {"chunked", true}},
       "sample: Http(" + too_large + ")"},
      {{{"applies_to", "pdf"}, {"status", 500}, {"body", "[]"}, {"body_length", error_limit}},
       "500, 1048576 bytes, Some(Status404)"},
      {{{"applies_to", "pdf"}, {"status", 404}, {"body", "[]"}, {"body_length", error_limit + 1}},
       "404, 1048576 bytes, Some(Status404)"},
      {{{"applies_to", "pdf"},
        {"status", 503},
        {"body", "[]"},
        {"body_length", 64 * error_limit},
        {"chunked", true}},
       "503, 1048576 bytes, Some(Status404)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    main_.set_behaviour(cases[i].behaviour);
    std::string got;
    if (cases[i].behaviour["applies_to"] == "samplenumber") {
      auto sample = post_sample_number(*configuration_, patient());
      got = sample ? "sample: ok" : "sample: " + debug_form(sample.error());
    } else if (auto reply = get_sample_number_pdf(*configuration_, info.sample_id.to_string())) {
      auto bytes = reply->read_bytes();
      got = bytes ? "ok:" + std::to_string(bytes->size())
                  : "read failed: " + debug_form(bytes.error());
    } else if (const auto* content = reply.error().response_error()) {
      got = std::to_string(content->status) + ", " + std::to_string(content->content.size()) +
            " bytes, " + (content->entity ? "Some(" + debug_form(*content->entity) + ")" : "None");
    } else {
      got = debug_form(reply.error());
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

TEST_F(LabClientWindowsTest, ClosedPortIsConnectError) {
  configuration_->base_url = "https://localhost:1/v1";
  auto info = post_sample_number(*configuration_, patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Connect) << debug_form(info.error());
}

TEST_F(LabClientWindowsTest, ProxiesFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    bool plain;          // the plain-http simulator as the service
    bool through_proxy;  // the request goes to the (closed) proxy and fails
  };
  const std::string closed = "http://localhost:1";
  const Case cases[] = {
      {{{"https_proxy", closed}}, false, true},
      {{{"HTTPS_PROXY", closed}}, false, true},
      {{{"ALL_PROXY", closed}}, false, true},
      {{{"all_proxy", "localhost:1"}}, false, true},
      {{{"http_proxy", closed}}, false, false},
      {{{"https_proxy", closed}, {"no_proxy", "example.org,localhost"}}, false, false},
      {{{"https_proxy", closed}, {"NO_PROXY", ".localhost"}}, false, false},
      {{{"https_proxy", closed}, {"no_proxy", "*"}}, false, false},
      {{{"https_proxy", closed}, {"no_proxy", "otherlocalhost"}}, false, true},
      {{{"http_proxy", closed}}, true, true},
      {{{"HTTP_PROXY", closed}}, true, true},
      {{{"HTTP_PROXY", closed}, {"REQUEST_METHOD", "GET"}}, true, false},
      {{{"https_proxy", "socks5://localhost:1"}}, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SetUpTestSuite();
    for (const auto& [name, value] : cases[i].variables) set_environment(name, value);
    configuration_->base_url = (cases[i].plain ? origin("plain", "http") : origin("main")) + "/v1";
    auto info = post_sample_number(*configuration_, patient());
    if (cases[i].through_proxy) {
      ASSERT_FALSE(info.has_value()) << "case " << i;
      ASSERT_TRUE(info.error().http()) << "case " << i << ": " << debug_form(info.error());
      EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Connect)
          << "case " << i << ": " << debug_form(info.error());
    } else {
      EXPECT_TRUE(info.has_value()) << "case " << i << ": " << debug_form(info.error());
    }
  }
}

}  // namespace
}  // namespace viduvorori
