// The simulator itself: its control interface, and its own output, the label PDF and its
// barcode.

#include "labsim/labsim.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace viduvorori::labsim {
namespace {

// Every key the control interface accepts is set once and read back. The body_length of 5000000000
// is above 2^32, so it shows the field keeps a count wider than 32 bits unchanged.
TEST(BehaviourFromJsonTest, ReadsEveryKeyAndRejectsWhatItDoesNotKnow) {
  auto all = behaviour_from_json(
      R"({"status":503,"body":"[]","content_type":"text/plain","head_delay_ms":2000,)"
      R"("body_delay_ms":300,"cut_body":true,"body_length":5000000000,"chunked":true,)"
      R"("redirect_hops":2,)"
      R"("redirect_base":"https://127.0.0.1:1","applies_to":"samplenumber","times":3})");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->status, 503);
  EXPECT_EQ(all->body, "[]");
  EXPECT_EQ(all->content_type, "text/plain");
  EXPECT_EQ(all->head_delay, std::chrono::milliseconds(2000));
  EXPECT_EQ(all->body_delay, std::chrono::milliseconds(300));
  EXPECT_TRUE(all->cut_body);
  EXPECT_EQ(all->body_length, 5000000000u);
  EXPECT_TRUE(all->chunked);
  EXPECT_EQ(all->redirect_hops, 2);
  EXPECT_EQ(all->redirect_base, "https://127.0.0.1:1");
  EXPECT_EQ(all->applies_to, Behaviour::Requests::SampleNumber);
  EXPECT_EQ(all->times, 3);

  // An empty object is accepted and means no override: no status, every request kind, and times 0,
  // which the control test below shows to mean "until replaced or deleted".
  auto none = behaviour_from_json("{}");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->status.has_value());
  EXPECT_EQ(none->applies_to, Behaviour::Requests::All);
  EXPECT_EQ(none->times, 0);
  auto pdf = behaviour_from_json(R"({"applies_to":"pdf"})");
  ASSERT_TRUE(pdf.has_value()) << pdf.error();
  EXPECT_EQ(pdf->applies_to, Behaviour::Requests::Pdf);

  // Each entry fails for a different reason: empty text, an array instead of an object, text that
  // is not JSON, a misspelled key, an applies_to name outside the known ones, negative counts and
  // lengths, a string where a number belongs, and 1 where a boolean belongs.
  const char* rejected[] = {
      "",
      "[]",
      "not json",
      R"({"statuss":503})",
      R"({"applies_to":"POST"})",
      R"({"times":-1})",
      R"({"times":"1"})",
      R"({"head_delay_ms":-5})",
      R"({"status":"503"})",
      R"({"body_length":-1})",
      R"({"chunked":1})",
  };
  for (std::size_t i = 0; i < std::size(rejected); ++i) {
    EXPECT_FALSE(behaviour_from_json(rejected[i]).has_value()) << i << ": " << rejected[i];
  }
}

// The control interface as a test program drives it, over plain HTTP.
class SimulatorControlTest : public ::testing::Test {
 protected:
  // With no certificate or key set, the simulator serves plain HTTP, so httplib can reach it
  // without TLS. The default Authorization header puts the token on every request, service and
  // control alike.
  void SetUp() override {
    Options options;
    options.token = "t";
    auto started = Simulator::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    simulator_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", simulator_->port());
    client_->set_default_headers({{"Authorization", "Bearer t"}});
  }

  // A control request; its status, -1 when no reply came.
  int control(const std::string& method, const std::string& path, const std::string& body = "") {
    // Any method other than PUT, DELETE or POST is sent as a GET.
    httplib::Result result = method == "PUT"      ? client_->Put(path, body, "application/json")
                             : method == "DELETE" ? client_->Delete(path)
                             : method == "POST"   ? client_->Post(path, body, "application/json")
                                                  : client_->Get(path);
    // On a transport failure last_body_ keeps the previous reply's body, so a message printed
    // after a -1 can be stale.
    if (!result) return -1;
    last_body_ = result->body;
    return result->status;
  }

  // "sample": a sample-number request; "pdf": the download of the last sample issued (of a
  // made-up one before the first). The reply's status, -1 when none came.
  int request(const std::string& step) {
    if (step == "sample") {
      auto result =
          client_->Post("/v1/samplenumber",
                        R"({"patientBirthday":null,"patientFamilyName":"F","patientGivenName":"G",)"
                        R"("patientNumber":"1","sex":"MALE"})",
                        "application/json");
      if (!result) return -1;
      // Only a 200 replaces last_id_. A refused sample request leaves the previous id, so the next
      // "pdf" step still downloads an earlier sample.
      if (result->status == 200) {
        last_id_ = nlohmann::json::parse(result->body).at("sampleId").get<std::string>();
      }
      return result->status;
    }
    auto result = client_->Get("/v1/samplenumber/" + last_id_ + "/pdf");
    return result ? result->status : -1;
  }

  std::unique_ptr<Simulator> simulator_;
  std::unique_ptr<httplib::Client> client_;
  std::string last_id_ = "00000000-0000-4000-8000-000000000000";
  std::string last_body_;
};

// Worked case: with times 2 and no applies_to, the first two requests of any kind get 502, then
// the service answers normally. That gives one issued sample and one counted PDF request. The 404
// case shows that overridden PDF requests are still counted: three in all.
TEST_F(SimulatorControlTest, BehaviourAppliesToItsRequestsForItsCountThenTheServiceReturns) {
  struct Step {
    std::string request;  // "sample", "pdf", or "normal": DELETE /_control/behaviour
    int status;
  };
  struct Case {
    std::string behaviour;
    std::vector<Step> steps;
    int samples_issued;
    int pdf_requests;
  };
  const std::vector<Case> cases = {
      {R"({"status":503,"applies_to":"samplenumber","times":1})",
       {{"sample", 503}, {"sample", 200}, {"pdf", 200}, {"sample", 200}},
       2,
       1},
      {R"({"status":404,"body":"[]","applies_to":"pdf","times":2})",
       {{"sample", 200}, {"pdf", 404}, {"sample", 200}, {"pdf", 404}, {"pdf", 200}},
       2,
       3},
      {R"({"status":502,"times":2})", {{"sample", 502}, {"pdf", 502}, {"sample", 200}}, 1, 1},
      {R"({"status":500})",
       {{"sample", 500}, {"pdf", 500}, {"sample", 500}, {"normal", 200}, {"sample", 200}},
       1,
       1},
      {R"({"status":500,"applies_to":"pdf"})",
       {{"sample", 200}, {"pdf", 500}, {"pdf", 500}, {"sample", 200}},
       2,
       2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Reset between cases, because the expected counters are per case, not running totals.
    ASSERT_EQ(control("POST", "/_control/reset"), 200) << i;
    ASSERT_EQ(control("PUT", "/_control/behaviour", cases[i].behaviour), 200)
        << i << ": " << last_body_;
    for (std::size_t s = 0; s < cases[i].steps.size(); ++s) {
      const Step& step = cases[i].steps[s];
      const int status = step.request == "normal" ? control("DELETE", "/_control/behaviour")
                                                  : request(step.request);
      EXPECT_EQ(status, step.status) << "case " << i << ", step " << s;
    }
    ASSERT_EQ(control("GET", "/_control/counters"), 200) << i;
    const auto counters = nlohmann::json::parse(last_body_);
    EXPECT_EQ(counters.at("samples_issued"), cases[i].samples_issued) << i;
    EXPECT_EQ(counters.at("pdf_requests"), cases[i].pdf_requests) << i;
    // The in-process counter must agree with what /_control/counters reports.
    EXPECT_EQ(simulator_->samples_issued(), cases[i].samples_issued) << i;
    // The control requests are not among the recorded ones.
    for (const RecordedRequest& recorded : simulator_->requests()) {
      EXPECT_TRUE(recorded.path.starts_with("/v1/")) << i << ": " << recorded.path;
    }
  }
}

// A sample is issued first, so last_id_ names a real sample and the unoverridden case gets the
// label PDF. Behaviours are not reset between cases: each PUT replaces the one before.
TEST_F(SimulatorControlTest, PaddedBodyComesWithItsLengthOrInChunks) {
  ASSERT_EQ(request("sample"), 200);
  struct Case {
    std::string behaviour;
    std::size_t size;
    std::string unpadded;  // the body before the blanks; "%PDF": the label PDF
    bool chunked;
  };
  // The third case asks for a length shorter than the body. The body is sent whole at 5 bytes, not
  // cut to 3.
  const Case cases[] = {
      {R"({"status":500,"body":"[]","body_length":200000})", 200000, "[]", false},
      {R"({"status":500,"body":"[]","body_length":200000,"chunked":true})", 200000, "[]", true},
      {R"({"status":500,"body":"[1,2]","body_length":3,"chunked":true})", 5, "[1,2]", true},
      // The service's own reply, padded, its first half held back a moment.
      {R"({"body_length":100001,"body_delay_ms":10})", 100001, "%PDF", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(control("PUT", "/_control/behaviour", cases[i].behaviour), 200) << i;
    auto result = client_->Get("/v1/samplenumber/" + last_id_ + "/pdf");
    ASSERT_TRUE(result) << i;
    const std::string& body = result->body;
    EXPECT_EQ(body.size(), cases[i].size) << i;
    EXPECT_TRUE(body.starts_with(cases[i].unpadded)) << i;
    std::size_t unpadded =
        cases[i].unpadded == "%PDF" ? body.find("%%EOF\n") + 6 : cases[i].unpadded.size();
    // Everything after the unpadded part must be blanks; npos means nothing else was found.
    EXPECT_EQ(body.find_first_not_of(' ', unpadded), std::string::npos) << i;
    // Without chunked the reply is expected to carry no chunked Transfer-Encoding. With it, the
    // header must say chunked.
    EXPECT_EQ(result->get_header_value("Transfer-Encoding") == "chunked", cases[i].chunked) << i;
  }
}

// A rejected PUT answers 400, and its message names the offending key. The 503 set before stays in
// force. An unknown control path gets 404.
TEST_F(SimulatorControlTest, RejectedBehaviourKeepsTheOneInForce) {
  ASSERT_EQ(control("PUT", "/_control/behaviour", R"({"status":503})"), 200);
  EXPECT_EQ(control("PUT", "/_control/behaviour", R"({"statuss":200})"), 400);
  EXPECT_NE(last_body_.find("statuss"), std::string::npos) << last_body_;
  EXPECT_EQ(request("sample"), 503);
  EXPECT_EQ(control("GET", "/_control/nothing"), 404);
}

TEST(Code128Test, PatternsAreWellFormed) {
  std::set<std::string_view> seen;
  // Values 0 to 105 each have six bar and space widths adding up to 11 modules, and no two are
  // alike. read_barcode relies on that uniqueness.
  for (int value = 0; value < 106; ++value) {
    std::string_view pattern = code128_pattern(value);
    ASSERT_EQ(pattern.size(), 6u) << value;
    int modules = 0;
    // Widths are stored as digit characters, so subtracting '0' gives the module count.
    for (char width : pattern) modules += width - '0';
    EXPECT_EQ(modules, 11) << value;
    EXPECT_TRUE(seen.insert(pattern).second) << "duplicate pattern of " << value;
  }
  // The value 106 has seven widths, 13 modules in all. That is why read_barcode tests for it apart
  // from the six-width patterns.
  EXPECT_EQ(code128_pattern(106), "2331112");
  EXPECT_EQ(code128_pattern(104), "211214");  // start B
}

TEST(Code128Test, ValuesCarryStartCheckAndStop) {
  // Start B (104) + 1*'P'(48) + 2*'J'(42) + 3*'J'(42) + 4*'1'(17) + 5*'2'(18) + 6*'3'(19) +
  // 7*'C'(35) = 879; 879 mod 103 = 55.
  EXPECT_EQ(code128_values("PJJ123C"),
            (std::vector<int>{104, 48, 42, 42, 17, 18, 19, 35, 55, 106}));
  // A character the encoding cannot carry gives an empty vector, not a partial one.
  EXPECT_TRUE(code128_values("ä").empty());
}

// Reads the bars of the PDF's content back into symbol values.
std::vector<int> read_barcode(const std::string& pdf) {
  // Bars are drawn as PDF rectangles at y 40 and height 55. The two captures are each bar's x
  // position and width, taken in content order.
  std::regex rect(R"(([0-9.]+) 40 ([0-9.]+) 55 re)");
  std::vector<std::pair<double, double>> bars;
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), rect); it != std::sregex_iterator();
       ++it) {
    bars.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  }
  std::string widths;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Widths in points are turned into module counts by dividing by 1.2 and rounding. For example,
    // 3.6 gives 3.6 / 1.2 + 0.5 = 3.5, which truncates to 3. The space after a bar is the gap to
    // the next bar's start, so the string alternates bar, space, bar.
    widths += static_cast<char>('0' + static_cast<int>(bars[i].second / 1.2 + 0.5));
    if (i + 1 < bars.size()) {
      double gap = bars[i + 1].first - bars[i].first - bars[i].second;
      widths += static_cast<char>('0' + static_cast<int>(gap / 1.2 + 0.5));
    }
  }
  std::vector<int> values;
  std::size_t at = 0;
  while (at + 6 <= widths.size()) {
    // The seven-width pattern with value 106 is matched only against the whole remaining tail, so
    // it counts only as the final symbol.
    if (widths.substr(at) == "2331112") {
      values.push_back(106);
      break;
    }
    int found = -1;
    // All patterns are tried. The uniqueness test above ensures at most one can match.
    for (int value = 0; value < 106; ++value) {
      if (widths.compare(at, 6, code128_pattern(value)) == 0) found = value;
    }
    // Any unrecognised group makes the whole read empty, so the comparison with code128_values
    // fails instead of matching a prefix.
    if (found < 0) return {};
    values.push_back(found);
    at += 6;
  }
  return values;
}

// The expected values include the start, check and stop symbols, so the whole drawn sequence is
// compared.
TEST(LabelPdfTest, BarcodeReadsBackAsTheSampleNumber) {
  std::string pdf = make_label_pdf("4711-000123", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(read_barcode(pdf), code128_values("4711-000123"));
}

TEST(LabelPdfTest, CrossReferenceTablePointsAtTheObjects) {
  std::string pdf = make_label_pdf("4711-000123", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  // "startxref\n" is 10 characters long. The number after it is the byte offset of the xref
  // keyword.
  std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  for (int object = 1; object <= 5; ++object) {
    // The header "0 6" announces six entries, objects 0 to 5. Each entry is 20 bytes, with entry 0
    // first, so object n's entry starts 20 * n bytes after the header. Its first 10 characters are
    // the byte offset.
    std::size_t entry = xref + std::string("xref\n0 6\n").size() + 20 * object;
    std::size_t offset = std::stoul(pdf.substr(entry, 10));
    // Each offset must land exactly on "n 0 obj\n" for its own object number.
    EXPECT_EQ(pdf.compare(offset, 8, std::to_string(object) + " 0 obj\n"), 0) << object;
  }
}

TEST(LabelPdfTest, TextExtractsWithPdftotext) {
  if (std::system("command -v pdftotext > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  }
  std::string path = ::testing::TempDir() + "/label_test.pdf";
  {
    std::ofstream out(path, std::ios::binary);
    // Parentheses and a backslash in the sample number check that PDF string escaping keeps them
    // as text. The inner scope closes the file before pdftotext reads it.
    out << make_label_pdf("4711-000123 (a\\b)", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // Standard error is merged into the captured text, so a failing run shows pdftotext's message.
  std::string command = "pdftotext -q '" + path + "' - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[256];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  // pclose returns pdftotext's exit status, and 0 means it succeeded.
  EXPECT_EQ(pclose(pipe), 0) << text;
  EXPECT_NE(text.find("4711-000123 (a\\b)"), std::string::npos) << text;
  EXPECT_NE(text.find("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string::npos) << text;
}

}  // namespace
}  // namespace viduvorori::labsim
