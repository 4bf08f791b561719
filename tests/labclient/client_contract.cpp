// The lab client's contract (see client_contract.hpp).

#include "client_contract.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <set>

#include "labclient/wire_models.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {

// Scans every recorded header and compares names exactly, so callers pass the lower-case name the
// simulator records. It returns an empty vector when the header is absent and keeps repeated
// headers in the order received, which lets tests tell "sent once" from "sent twice" or "left
// out".
std::vector<std::string> SeenRequest::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [header, value] : headers) {
    if (header == name) found.push_back(value);
  }
  return found;
}

// GoogleTest calls this to print the test parameter in test names and failure messages; printing
// only the name keeps the function pointer and code strings out of the output.
void PrintTo(const ClientBackend& backend, std::ostream* out) { *out << backend.name; }

// The fixed request most tests send. Its family name holds a non-ASCII letter, so every test that
// posts it also sends UTF-8 in the JSON body.
SampleNumberRequest contract_patient() {
  return {"1961-04-03", "Müller", "Anna", "42", PatientSex::Female};
}

// The simulators come first because the configuration's base URL is built from Main's origin. An
// ASSERT here ends the test before its body runs, so the body may rely on both members being set.
// Each test gets a fresh default configuration with Main's URL, a user agent and the simulator
// token, and may change it in place through `configuration()`.
void LabClientContract::SetUp() {
  simulators_ = GetParam().start_simulators();
  ASSERT_TRUE(simulators_) << "no simulators";
  auto configuration = LabClientConfiguration::create_default();
  // The streamed message is evaluated only when the assertion fails, so `error()` is read only
  // when there is no value.
  ASSERT_TRUE(configuration.has_value()) << debug_form(configuration.error());
  // The optional is filled by moving the value out of the returned result.
  configuration_.emplace(std::move(*configuration));
  configuration_->base_url = simulators_->origin(LabSimulator::Main) + "/v1";
  configuration_->user_agent = "dovudededi/0.1.0";
  configuration_->bearer_token = std::string(kLabSimulatorToken);
}

// `configuration_` is reset before `simulators_` is destroyed, the reverse of the order `SetUp`
// builds them in.
void LabClientContract::TearDown() {
  configuration_.reset();
  simulators_.reset();
}

// A failed request is recorded as a non-fatal failure, and a default `SampleInfo` is returned so
// the test can go on. The reset afterwards also clears any behaviour set on Main, so tests call
// this before `set_behaviour`, never after.
SampleInfo LabClientContract::issue_sample() {
  auto info = post_sample_number(*configuration_, contract_patient());
  // Unlike the assertion messages elsewhere, the message here is built whether or not the
  // expectation holds, so it guards `error()` itself.
  EXPECT_TRUE(info.has_value()) << (info ? "" : debug_form(info.error()));
  simulators_->reset(LabSimulator::Main);
  return info.value_or(SampleInfo{});
}

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Values = std::vector<std::string>;

// An owned copy of the token, so it can be concatenated with `+`; `kBearer` is the exact
// Authorization value the simulator gets.
const std::string kToken(kLabSimulatorToken);
const std::string kBearer = "Bearer " + kToken;
constexpr auto kMain = LabSimulator::Main;

// Checks `create_default` itself, without the overrides `SetUp` applies: no token, and 30000 ms
// head and body timeouts.
TEST_P(LabClientContract, DefaultConfiguration) {
  auto defaults = LabClientConfiguration::create_default();
  ASSERT_TRUE(defaults.has_value()) << debug_form(defaults.error());
  EXPECT_EQ(defaults->base_url, "https://localhost.invalid/v1");
  EXPECT_EQ(defaults->user_agent, "viduvorori-labclient");
  EXPECT_FALSE(defaults->bearer_token.has_value());
  EXPECT_EQ(defaults->head_timeout, milliseconds(30000));
  EXPECT_EQ(defaults->body_timeout, milliseconds(30000));
}

// The full round trip, a sample request and then its PDF, each against Main.
TEST_P(LabClientContract, IssuesSampleAndDownloadsItsPdf) {
  auto info = post_sample_number(configuration(), contract_patient());
  ASSERT_TRUE(info.has_value()) << debug_form(info.error());
  EXPECT_EQ(info->practice_number, 4711);
  // The full number is the practice number, a hyphen and the sample number padded with zeros to
  // six digits: for sample 42 it is "4711-000042".
  EXPECT_EQ(info->full_sample_number, fmt::format("4711-{:06}", info->sample_number));

  auto reply = get_sample_number_pdf(configuration(), info->sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->content_type(), "application/pdf");
  auto bytes = reply->read_bytes();
  ASSERT_TRUE(bytes.has_value()) << debug_form(bytes.error());
  EXPECT_TRUE(bytes->starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(bytes->ends_with("%%EOF\n"));
  // The PDF must draw the full sample number with a text-show operator, so the document is
  // generated for this sample rather than fixed.
  EXPECT_NE(bytes->find("(" + info->full_sample_number + ") Tj"), std::string::npos);

  // Exactly two requests, and both targets keep the "/v1" path of the base URL.
  auto requests = simulators().requests(kMain);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/samplenumber");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/samplenumber/" + info->sample_id.to_string() + "/pdf");
}

TEST_P(LabClientContract, EverySampleRequestGoesOutOnAConnectionOfItsOwn) {
  // As the program runs: an order's request and download, a reprint, the next orders. A
  // connection kept open after a download may be cut by the server's keep-alive timeout just
  // as a sample request is sent on it.
  auto first = post_sample_number(configuration(), contract_patient());
  ASSERT_TRUE(first.has_value()) << debug_form(first.error());
  // Two downloads of the same sample, as a reprint does; the && runs `read_bytes` only on a reply,
  // and reads the body to its end.
  for (int i = 0; i < 2; ++i) {
    auto reply = get_sample_number_pdf(configuration(), first->sample_id.to_string());
    ASSERT_TRUE(reply.has_value() && reply->read_bytes().has_value());
  }
  auto second = post_sample_number(configuration(), contract_patient());
  ASSERT_TRUE(second.has_value()) << debug_form(second.error());
  ASSERT_TRUE(get_sample_number_pdf(configuration(), second->sample_id.to_string()).has_value());
  ASSERT_TRUE(post_sample_number(configuration(), contract_patient()).has_value());

  // Six requests in the order POST, GET, GET, POST, GET, POST.
  const auto requests = simulators().requests(kMain);
  ASSERT_EQ(requests.size(), 6u);
  std::set<int> earlier;
  // Every request's port goes into `earlier`, but only a POST is checked against it: a GET may
  // reuse a connection, while a POST must never share a port with any earlier request. A port of 0
  // would make the comparison meaningless, so it is asserted non-zero first.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_NE(requests[i].client_port, 0) << i;
    if (requests[i].method == "POST") {
      EXPECT_EQ(earlier.count(requests[i].client_port), 0u)
          << "request " << i << " reused the connection of an earlier one";
    }
    earlier.insert(requests[i].client_port);
  }
}

// `issue_sample` leaves Main's log empty, so the two recorded requests are the POST and the GET
// for the unissued id "x", whose 404 is expected.
TEST_P(LabClientContract, SendsTheHeaders) {
  issue_sample();
  ASSERT_TRUE(post_sample_number(configuration(), contract_patient()).has_value());
  EXPECT_FALSE(get_sample_number_pdf(configuration(), "x").has_value());
  auto requests = simulators().requests(kMain);
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    // Each header must appear exactly once with the configured value; an empty vector asserts the
    // header is left out entirely, as for Expect and Cookie.
    EXPECT_EQ(request.values("user-agent"), Values{"dovudededi/0.1.0"}) << "request " << i;
    EXPECT_EQ(request.values("authorization"), Values{kBearer}) << "request " << i;
    EXPECT_EQ(request.values("accept"), Values{"*/*"}) << "request " << i;
    EXPECT_EQ(request.values("expect"), Values{}) << "request " << i;
    EXPECT_EQ(request.values("cookie"), Values{}) << "request " << i;
  }
  // The POST body must match `to_json` of the patient byte for byte, with Content-Length its size
  // in bytes; the GET carries no Content-Type.
  const std::string body = to_json(contract_patient());
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].values("content-type"), Values{"application/json"});
  EXPECT_EQ(requests[0].values("content-length"), Values{std::to_string(body.size())});
  EXPECT_EQ(requests[1].values("content-type"), Values{});
}

// With both values reset, the headers are left out rather than sent empty; Accept is still sent.
TEST_P(LabClientContract, LeavesOutAbsentUserAgentAndToken) {
  configuration().user_agent.reset();
  configuration().bearer_token.reset();
  auto info = post_sample_number(configuration(), contract_patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().response_error()) << debug_form(info.error());
  // The simulator asks for the token.
  EXPECT_EQ(info.error().response_error()->status, 401);
  // The 401 reply's body must still decode into an entity, not just give a status.
  EXPECT_TRUE(info.error().response_error()->entity.has_value()) << debug_form(info.error());
  auto requests = simulators().requests(kMain);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].values("user-agent"), Values{});
  EXPECT_EQ(requests[0].values("authorization"), Values{});
  EXPECT_EQ(requests[0].values("accept"), Values{"*/*"});
}

TEST_P(LabClientContract, SendsRequestBodyBytesAsWritten) {
  struct Case {
    SampleNumberRequest request;
    std::string_view body;
  };
  const Case cases[] = {
      {{std::nullopt, "O\"Brien\\", "Jean\nLuc", "7/8", PatientSex::Male},
       R"({"patientBirthday":null,"patientFamilyName":"O\"Brien\\","patientGivenName":"Jean\nLuc","patientNumber":"7/8","sex":"MALE"})"},
      {{"1961-04-03", "Weiß-Öztürk", "Zoë", "ä", PatientSex::Diverse},
       R"({"patientBirthday":"1961-04-03","patientFamilyName":"Weiß-Öztürk","patientGivenName":"Zoë","patientNumber":"ä","sex":"DIVERSE"})"},
      {{std::nullopt, "", "", "", PatientSex::Unknown},
       R"({"patientBirthday":null,"patientFamilyName":"","patientGivenName":"","patientNumber":"","sex":"UNKNOWN"})"},
      {{std::nullopt, "\x01\x1f\b\f\r\t", "", "", PatientSex::Female},
       R"({"patientBirthday":null,"patientFamilyName":"\u0001\u001f\b\f\r\t","patientGivenName":"","patientNumber":"","sex":"FEMALE"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Reset per case, so `requests()[0]` is this case's request.
    simulators().reset(kMain);
    auto info = post_sample_number(configuration(), cases[i].request);
    // EXPECT rather than ASSERT, so a failed reply still lets the body comparison below run for
    // the case.
    EXPECT_TRUE(info.has_value()) << "case " << i << ": " << debug_form(info.error());
    auto requests = simulators().requests(kMain);
    ASSERT_EQ(requests.size(), 1u) << "case " << i;
    EXPECT_EQ(requests[0].body, cases[i].body) << "case " << i;
    // Content-Length counts bytes, so each non-ASCII letter in the second case counts twice.
    EXPECT_EQ(requests[0].values("content-length"), Values{std::to_string(cases[i].body.size())})
        << "case " << i;
  }
}

// How a reply status and body come back from each operation. (A body in another charset than
// UTF-8 cannot be given through the simulator's JSON control: see the Linux test's own.)
TEST_P(LabClientContract, ClassifiesRepliesOfThePdfDownload) {
  // The cases show the rule: status 400 to 599 is an error, anything below 400 a success whose
  // bytes come back unchanged whatever the content type. An error body of "[]" decodes as
  // `Status404` whatever the status or content type, other JSON as `UnknownValue`, and an empty
  // body or one that is not JSON as no entity, with the raw content always kept. For example, "[]
  // x" at 599 gives `None` because of its trailing text.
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
      {503, "\"Wartung ä\"", "application/json; charset=UTF-8",
       R"(ResponseError(ResponseContent { status: 503, content: "\"Wartung ä\"", entity: Some(UnknownValue("Wartung ä")) }))"},
      {400, "[]", "text/plain",
       R"(ResponseError(ResponseContent { status: 400, content: "[]", entity: Some(Status404) }))"},
      {599, "[] x", "text/plain",
       R"(ResponseError(ResponseContent { status: 599, content: "[] x", entity: None }))"},
      {200, "not a pdf", "text/plain", "ok:not a pdf"},
      {204, "", "", "ok:"},
      {399, "three", "text/plain", "ok:three"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every case sets status, body and content type, so nothing is left over from the case before.
    simulators().set_behaviour(kMain, {{"status", cases[i].status},
                                       {"body", cases[i].body},
                                       {"content_type", cases[i].content_type}});
    auto reply = get_sample_number_pdf(configuration(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    std::string got;
    // Two failure layers: an error status fails the call itself, while a body failure shows up
    // only from `read_bytes`.
    if (reply) {
      auto bytes = reply->read_bytes();
      got = bytes ? "ok:" + *bytes : "read failed: " + debug_form(bytes.error());
    } else {
      got = debug_form(reply.error());
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

// Here a 404 with "[]" decodes as `UnknownValue([])`, not `Status404`: how an error body is
// decoded depends on the operation. A 2xx body must decode as exactly one `SampleInfo` object; a
// trailing newline is accepted, but a second object, an empty body or a missing field is a JSON
// error.
TEST_P(LabClientContract, ClassifiesRepliesOfTheSampleNumberRequest) {
  struct Case {
    int status;
    std::string body;
    // Compared by prefix only, since the JSON error messages go on past what the test fixes.
    std::string expected_prefix;  // of the debug form of the error, or "ok"
  };
  // The id comes in upper-case hex; the check on `to_string` below expects lower case, so parsing
  // ignores case and output is lower case.
  const std::string info =
      R"({"fullSampleNumber":"1-2","practiceNumber":1,"sampleId":"67E55044-10B1-426F-9247-BB680E5FE0C8","sampleNumber":2})";
  const Case cases[] = {
      {401, R"({"error":"unauthorized"})",
       R"(ResponseError(ResponseContent { status: 401, content: "{\"error\":\"unauthorized\"}", entity: Some(UnknownValue({"error":"unauthorized"})) }))"},
      {404, "[]",
       R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(UnknownValue([])) }))"},
      {500, "<html/>",
       R"(ResponseError(ResponseContent { status: 500, content: "<html/>", entity: None }))"},
      {204, "", "Json(JsonError { message: "},
      {200, "{}", "Json(JsonError { message: \"missing field"},
      {200, info + "\n", "ok"},
      {201, info + "\n" + info, "Json(JsonError { message: "},
      // A 3xx without a location is not followed: a success whose body does not decode.
      {302, "", "Json(JsonError { message: "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    simulators().set_behaviour(kMain, {{"status", cases[i].status}, {"body", cases[i].body}});
    auto result = post_sample_number(configuration(), contract_patient());
    // As above, the debug form is built only when there is no result.
    std::string got = result ? "ok" : debug_form(result.error());
    EXPECT_TRUE(got.starts_with(cases[i].expected_prefix)) << "case " << i << ": " << got;
    if (result) {
      EXPECT_EQ(result->sample_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
  }
}

// An id that was never issued gives Main's 404 with body "[]".
TEST_P(LabClientContract, UnissuedIdGivesStatus404AndEncodesTheId) {
  auto reply = get_sample_number_pdf(configuration(), "a/b c");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(
      debug_form(reply.error()),
      R"(ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(Status404) }))");
  auto requests = simulators().requests(kMain);
  ASSERT_EQ(requests.size(), 1u);
  // The id is encoded as one path segment: "/" becomes "%2F" and the space "+". The target is
  // recorded as sent, so this checks the exact encoding.
  EXPECT_EQ(requests[0].target, "/v1/samplenumber/a%2Fb+c/pdf");
}

// A line feed, carriage return, DEL or NUL in the token each make the request fail as
// `InvalidHeader` before anything is sent. The error's debug form must not contain the token. The
// NUL case is built with an explicit length of 3 so the string keeps its NUL.
TEST_P(LabClientContract, InvalidHeaderValueSendsNothing) {
  const std::string tokens[] = {kToken + "\n", kToken + "\r", "a\x7f", std::string("a\0b", 3)};
  for (std::size_t i = 0; i < std::size(tokens); ++i) {
    configuration().bearer_token = tokens[i];
    auto info = post_sample_number(configuration(), contract_patient());
    ASSERT_FALSE(info.has_value()) << "case " << i;
    ASSERT_TRUE(info.error().http()) << "case " << i << ": " << debug_form(info.error());
    EXPECT_EQ(info.error().http()->kind, HttpErrorKind::InvalidHeader) << "case " << i;
    EXPECT_EQ(debug_form(info.error()).find(kToken), std::string::npos) << "case " << i;
  }
  // With the token valid again, a bad user agent on the download must likewise fail; the empty log
  // covers all five attempts.
  configuration().bearer_token = kToken;
  configuration().user_agent = "agent\n";
  EXPECT_FALSE(get_sample_number_pdf(configuration(), "x").has_value());
  EXPECT_TRUE(simulators().requests(kMain).empty());
}

// No scheme, a space in the host, an empty string, and a trailing space after a valid URL: each
// must fail as `InvalidUrl`, with no request reaching Main.
TEST_P(LabClientContract, InvalidUrlSendsNothing) {
  const std::string bases[] = {"localhost/v1", "https://local host/v1", "",
                               simulators().origin(kMain) + "/v1 "};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    configuration().base_url = bases[i];
    auto info = post_sample_number(configuration(), contract_patient());
    ASSERT_FALSE(info.has_value()) << "case " << i;
    ASSERT_TRUE(info.error().http()) << "case " << i << ": " << debug_form(info.error());
    EXPECT_EQ(info.error().http()->kind, HttpErrorKind::InvalidUrl)
        << "case " << i << ": " << debug_form(info.error());
  }
  EXPECT_TRUE(simulators().requests(kMain).empty());
}

TEST_P(LabClientContract, UntrustedCertificateFails) {
  // Reset before use; this simulator is not set up by `SetUp`.
  simulators().reset(LabSimulator::Untrusted);
  configuration().base_url = simulators().origin(LabSimulator::Untrusted) + "/v1";
  auto info = post_sample_number(configuration(), contract_patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  // Any rejection of the certificate: Wine, for one, names every rejection the same.
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Tls) << debug_form(info.error());
  // The handshake fails before any HTTP request, so the simulator records none.
  EXPECT_TRUE(simulators().requests(LabSimulator::Untrusted).empty());
}

// A chain of `hops` redirects takes hops + 1 requests: 10 hops give 11 requests and a success.
// With 11 hops the client also stops at 11 requests, since the 11th reply is one redirect too
// many. That error's code is the backend's own, taken from the parameter.
TEST_P(LabClientContract, FollowsTenRedirectsButNotEleven) {
  SampleInfo info = issue_sample();
  for (int hops : {1, 10, 11}) {
    // Clears both the requests of `issue_sample` or the previous round and the previous behaviour.
    simulators().reset(kMain);
    simulators().set_behaviour(kMain, {{"redirect_hops", hops}});
    auto reply = get_sample_number_pdf(configuration(), info.sample_id.to_string());
    auto requests = simulators().requests(kMain);
    if (hops <= 10) {
      ASSERT_TRUE(reply.has_value()) << hops << ": " << debug_form(reply.error());
      auto bytes = reply->read_bytes();
      ASSERT_TRUE(bytes.has_value()) << hops;
      EXPECT_TRUE(bytes->starts_with("%PDF-")) << hops;
      // The token went along on every hop to the same origin.
      ASSERT_EQ(requests.size(), static_cast<std::size_t>(hops + 1)) << hops;
      for (const auto& request : requests) {
        EXPECT_EQ(request.values("authorization"), Values{kBearer})
            << hops << ": " << request.target;
      }
    } else {
      ASSERT_FALSE(reply.has_value());
      ASSERT_TRUE(reply.error().http()) << debug_form(reply.error());
      EXPECT_EQ(reply.error().http()->kind, HttpErrorKind::TooManyRedirects);
      EXPECT_EQ(reply.error().http()->code, GetParam().too_many_redirects_code);
      EXPECT_EQ(requests.size(), 11u);
    }
  }
}

// A redirect to an absolute URL on Main's own origin keeps the token: two hops give three
// requests, the last still authorized.
TEST_P(LabClientContract, TokenStaysOnItsOrigin) {
  SampleInfo info = issue_sample();
  // To the same origin, written out in full: the token goes along.
  simulators().set_behaviour(kMain,
                             {{"redirect_hops", 2}, {"redirect_base", simulators().origin(kMain)}});
  auto reply = get_sample_number_pdf(configuration(), info.sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
  auto requests = simulators().requests(kMain);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].values("authorization"), Values{kBearer});

  // To another port: the server there gets no token and refuses.
  simulators().reset(kMain);
  simulators().reset(LabSimulator::Other);
  simulators().set_behaviour(
      kMain, {{"redirect_hops", 2}, {"redirect_base", simulators().origin(LabSimulator::Other)}});
  reply = get_sample_number_pdf(configuration(), info.sample_id.to_string());
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().response_error()) << debug_form(reply.error());
  EXPECT_EQ(reply.error().response_error()->status, 401);
  // Other gets one request, without Authorization but still with Accept; its 401 ends the chain
  // and becomes the client's error.
  requests = simulators().requests(LabSimulator::Other);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].target.starts_with("/hop/2/v1/samplenumber/")) << requests[0].target;
  EXPECT_EQ(requests[0].values("authorization"), Values{});
  EXPECT_EQ(requests[0].values("accept"), Values{"*/*"});
}

// A redirect from https to plain http fails with the backend's code, and Plain records no request,
// so nothing went out over plain http.
TEST_P(LabClientContract, RedirectToPlainHttpIsRefused) {
  const std::string plain = simulators().origin(LabSimulator::Plain);
  simulators().reset(LabSimulator::Plain);
  simulators().set_behaviour(kMain, {{"redirect_hops", 1}, {"redirect_base", plain}});
  auto info = post_sample_number(configuration(), contract_patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->code, GetParam().refused_redirect_code)
      << debug_form(info.error());
  EXPECT_TRUE(simulators().requests(LabSimulator::Plain).empty());

  // A service that is plain http itself gets its token.
  configuration().base_url = plain + "/v1";
  // With a plain-http base URL set directly, requests go out and succeed: only the switch by
  // redirect is refused.
  auto plain_info = post_sample_number(configuration(), contract_patient());
  EXPECT_TRUE(plain_info.has_value()) << debug_form(plain_info.error());
}

// The head is delayed 4000 ms against a 300 ms timeout. The 3000 ms bound on the elapsed time
// shows the client gave up near its timeout and did not wait for the reply.
TEST_P(LabClientContract, SlowReplyHeadTimesOut) {
  configuration().head_timeout = milliseconds(300);
  simulators().set_behaviour(kMain, {{"head_delay_ms", 4000}});
  auto started = std::chrono::steady_clock::now();
  auto info = post_sample_number(configuration(), contract_patient());
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Timeout) << debug_form(info.error());
  EXPECT_LT(elapsed, milliseconds(3000));
}

// The counterpart: a 300 ms delay inside a 3000 ms timeout succeeds.
TEST_P(LabClientContract, HeadWithinTimeoutSucceeds) {
  configuration().head_timeout = milliseconds(3000);
  simulators().set_behaviour(kMain, {{"head_delay_ms", 300}});
  auto info = post_sample_number(configuration(), contract_patient());
  EXPECT_TRUE(info.has_value()) << debug_form(info.error());
}

// The reply is returned once its head arrives, so a cut body or a body slower than the 300 ms body
// timeout fails only in `read_bytes`, as `Transfer` or `Timeout`. `issue_sample` runs before the
// timeout is shortened.
TEST_P(LabClientContract, BodyFailureSurfacesFromReadBytes) {
  SampleInfo info = issue_sample();
  struct Case {
    json behaviour;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {{{"cut_body", true}}, HttpErrorKind::Transfer},
      {{{"body_delay_ms", 1500}}, HttpErrorKind::Timeout},
  };
  configuration().body_timeout = milliseconds(300);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    simulators().set_behaviour(kMain, cases[i].behaviour);
    auto reply = get_sample_number_pdf(configuration(), info.sample_id.to_string());
    ASSERT_TRUE(reply.has_value()) << "case " << i << ": " << debug_form(reply.error());
    auto bytes = reply->read_bytes();
    ASSERT_FALSE(bytes.has_value()) << "case " << i;
    EXPECT_EQ(bytes.error().kind, cases[i].kind)
        << "case " << i << ": " << debug_form(bytes.error());

    // The same failure on the sample-number request or an error reply is `Http`.
    auto sample = post_sample_number(configuration(), contract_patient());
    ASSERT_FALSE(sample.has_value()) << "case " << i;
    EXPECT_TRUE(sample.error().http()) << "case " << i << ": " << debug_form(sample.error());
    // A copy of the case's behaviour with an error status and body added, so the same cut or delay
    // hits an error body, which the download reads inside the call as well.
    json failing = cases[i].behaviour;
    failing["status"] = 500;
    failing["body"] = "<html>Fehler beim Erzeugen</html>";
    simulators().set_behaviour(kMain, failing);
    auto failed = get_sample_number_pdf(configuration(), info.sample_id.to_string());
    ASSERT_FALSE(failed.has_value()) << "case " << i;
    EXPECT_TRUE(failed.error().http()) << "case " << i << ": " << debug_form(failed.error());
  }
}

TEST_P(LabClientContract, SlowBodyWithinTimeoutIsRead) {
  SampleInfo info = issue_sample();
  configuration().body_timeout = milliseconds(3000);
  simulators().set_behaviour(kMain, {{"body_delay_ms", 300}});
  auto reply = get_sample_number_pdf(configuration(), info.sample_id.to_string());
  ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
  auto bytes = reply->read_bytes();
  ASSERT_TRUE(bytes.has_value()) << debug_form(bytes.error());
  EXPECT_TRUE(bytes->ends_with("%%EOF\n"));
}

// The body limits of the default configuration, against bodies the simulator pads with blanks:
// a success body past 32 MiB fails its read, an error body is kept to its first 1 MiB.
TEST_P(LabClientContract, BodiesWithinTheirLimits) {
  // Success bodies may be up to 32 MiB, 33554432 bytes; one byte more fails, whether the length is
  // announced or the body is chunked. Error bodies are cut to 1 MiB, 1048576 bytes, and still
  // decoded: "[]" padded with blanks gives `Status404`, while an unterminated string gives no
  // entity.
  SampleInfo info = issue_sample();
  const std::string too_large =
      R"(HttpError { kind: TooLarge, code: BodyTooLarge, message: "the reply body is longer than 33554432 bytes" })";
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    json behaviour;
    std::string expected;  // "ok:" and the size read, or the outcome as summed up below
  };
  const Case cases[] = {
      {{{"applies_to", "pdf"}, {"body_length", 32 * kMiB}}, "ok:33554432"},
      {{{"applies_to", "pdf"}, {"body_length", 32 * kMiB}, {"chunked", true}}, "ok:33554432"},
      // Refused by its announced length, or as it arrives when none is announced.
      {{{"applies_to", "pdf"}, {"body_length", 32 * kMiB + 1}}, "read failed: " + too_large},
      {{{"applies_to", "pdf"}, {"body_length", 32 * kMiB + 1}, {"chunked", true}},
       "read failed: " + too_large},
      {{{"applies_to", "samplenumber"}, {"body_length", 32 * kMiB + 1}, {"chunked", true}},
       "Http(" + too_large + ")"},
      {{{"applies_to", "pdf"}, {"status", 500}, {"body", "[]"}, {"body_length", kMiB}},
       "500, 1048576 bytes, Some(Status404)"},
      {{{"applies_to", "pdf"}, {"status", 404}, {"body", "[]"}, {"body_length", kMiB + 1}},
       "404, 1048576 bytes, Some(Status404)"},
      {{{"applies_to", "pdf"},
        {"status", 503},
        {"body", "[]"},
        {"body_length", 64 * kMiB},
        {"chunked", true}},
       "503, 1048576 bytes, Some(Status404)"},
      {{{"applies_to", "samplenumber"},
        {"status", 400},
        {"body", R"({"error":")"},
        {"body_length", 2 * kMiB}},
       "400, 1048576 bytes, None"},
  };
  // A response error is summed up as status, content size and entity, so a case does not compare
  // megabytes of content; any other error is given in its debug form.
  auto summary = [](const auto& error) {
    const auto* content = error.response_error();
    if (content == nullptr) return debug_form(error);
    return std::to_string(content->status) + ", " + std::to_string(content->content.size()) +
           " bytes, " + (content->entity ? "Some(" + debug_form(*content->entity) + ")" : "None");
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    simulators().set_behaviour(kMain, cases[i].behaviour);
    std::string got;
    // `applies_to` picks which operation the case drives; the same key tells the simulator which
    // one to misbehave on.
    if (cases[i].behaviour["applies_to"] == "samplenumber") {
      auto sample = post_sample_number(configuration(), contract_patient());
      got = sample ? "ok" : summary(sample.error());
    } else if (auto reply = get_sample_number_pdf(configuration(), info.sample_id.to_string())) {
      auto bytes = reply->read_bytes();
      got = bytes ? "ok:" + std::to_string(bytes->size())
                  : "read failed: " + debug_form(bytes.error());
    } else {
      got = summary(reply.error());
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

// Nothing listens at this origin, so the failure is `Connect`, before any HTTP exchange.
TEST_P(LabClientContract, UnreachableServerIsHttpError) {
  configuration().base_url = simulators().closed_origin() + "/v1";
  auto info = post_sample_number(configuration(), contract_patient());
  ASSERT_FALSE(info.has_value());
  ASSERT_TRUE(info.error().http()) << debug_form(info.error());
  EXPECT_EQ(info.error().http()->kind, HttpErrorKind::Connect) << debug_form(info.error());
}

}  // namespace
}  // namespace viduvorori
