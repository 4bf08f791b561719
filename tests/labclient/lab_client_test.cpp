// The lab client on libcurl against the lab-service simulator over real HTTPS on loopback: the
// contract (client_contract.cpp) with simulators started in this process for each test, and
// what is libcurl's own.

#include "labclient/lab_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "client_contract.hpp"
#include "labsim/labsim.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using labsim::Simulator;

std::string pki(std::string_view name) {
  return std::string(VIDUVORORI_TEST_PKI_DIR) + "/" + std::string(name);
}

// A simulator asking for the token; plain http when certificate and key are empty.
std::unique_ptr<Simulator> start_simulator(std::string cert = pki("server.pem"),
                                           std::string key = pki("server.key")) {
  labsim::Options options;
  options.cert_path = std::move(cert);
  options.key_path = std::move(key);
  options.token = std::string(kLabSimulatorToken);
  auto simulator = Simulator::start(std::move(options));
  if (!simulator) ADD_FAILURE() << simulator.error();
  return simulator ? std::move(*simulator) : nullptr;
}

// Simulators of this process, each started at its first use in a test and stopped after it.
class LocalSimulators final : public LabSimulators {
 public:
  LocalSimulators() {
    // A proxy of the machine must not take loopback requests.
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  }

  Simulator* get(LabSimulator which) {
    auto& simulator = simulators_[which];
    if (!simulator) {
      switch (which) {
        case LabSimulator::Main:
        case LabSimulator::Other:
          simulator = start_simulator();
          break;
        case LabSimulator::Untrusted:
          simulator = start_simulator(pki("untrusted-server.pem"), pki("untrusted-server.key"));
          break;
        case LabSimulator::Plain:
          simulator = start_simulator("", "");
          break;
      }
    }
    return simulator.get();
  }

  std::string origin(LabSimulator which) override {
    Simulator* simulator = get(which);
    if (simulator == nullptr) return "https://localhost:1";
    return fmt::format("{}://localhost:{}", which == LabSimulator::Plain ? "http" : "https",
                       simulator->port());
  }

  void reset(LabSimulator which) override {
    if (Simulator* simulator = get(which)) {
      simulator->clear_requests();
      simulator->reset_behaviour();
    }
  }

  void set_behaviour(LabSimulator which, const nlohmann::json& behaviour) override {
    auto parsed = labsim::behaviour_from_json(behaviour.dump());
    ASSERT_TRUE(parsed.has_value()) << behaviour.dump() << ": " << parsed.error();
    if (Simulator* simulator = get(which)) simulator->set_behaviour(std::move(*parsed));
  }

  std::vector<SeenRequest> requests(LabSimulator which) override {
    std::vector<SeenRequest> seen;
    if (Simulator* simulator = get(which)) {
      for (auto& request : simulator->requests()) {
        seen.push_back({std::move(request.method), std::move(request.target),
                        std::move(request.headers), std::move(request.body), request.remote_port});
      }
    }
    return seen;
  }

  std::string closed_origin() override {
    auto closed = start_simulator("", "");
    if (!closed) return "https://localhost:1";
    int port = closed->port();
    closed.reset();
    return fmt::format("https://localhost:{}", port);
  }

 private:
  std::map<LabSimulator, std::unique_ptr<Simulator>> simulators_;
};

std::unique_ptr<LabSimulators> start_local_simulators() {
  auto simulators = std::make_unique<LocalSimulators>();
  if (simulators->get(LabSimulator::Main) == nullptr) return nullptr;
  return simulators;
}

const ClientBackend kCurl{"libcurl", &start_local_simulators, "CURLE_TOO_MANY_REDIRECTS",
                          "CURLE_UNSUPPORTED_PROTOCOL"};

INSTANTIATE_TEST_SUITE_P(Curl, LabClientContract, ::testing::Values(kCurl));

// ---- What libcurl's client does beyond the contract, or what only runs here ----

// The contract's fixture, with the simulators of this process at hand.
class CurlLabClientTest : public LabClientContract {
 protected:
  Simulator& main_simulator() {
    return *static_cast<LocalSimulators&>(simulators()).get(LabSimulator::Main);
  }
};

INSTANTIATE_TEST_SUITE_P(Curl, CurlLabClientTest, ::testing::Values(kCurl));

// libcurl adds no header of its own but "host" (and "content-length" for a body).
TEST_P(CurlLabClientTest, SendsNoOtherHeaders) {
  issue_sample();
  ASSERT_TRUE(post_sample_number(configuration(), contract_patient()).has_value());
  EXPECT_FALSE(get_sample_number_pdf(configuration(), "x").has_value());
  auto requests = simulators().requests(LabSimulator::Main);
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::vector<std::string> names;
    for (const auto& header : requests[i].headers) names.push_back(header.first);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"accept", "authorization", "host", "user-agent"};
    if (i == 0)
      expected = {"accept",       "authorization", "content-length",
                  "content-type", "host",          "user-agent"};
    EXPECT_EQ(names, expected) << "request " << i;
  }
}

// Another host on the same port. (Not under Wine: its WinHTTP matches no IP address in a
// certificate.)
TEST_P(CurlLabClientTest, RedirectToAnotherHostCarriesNoToken) {
  SampleInfo info = issue_sample();
  labsim::Behaviour behaviour;
  behaviour.redirect_hops = 2;
  behaviour.redirect_base = fmt::format("https://127.0.0.1:{}", main_simulator().port());
  main_simulator().set_behaviour(behaviour);
  auto reply = get_sample_number_pdf(configuration(), info.sample_id.to_string());
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().response_error()) << debug_form(reply.error());
  EXPECT_EQ(reply.error().response_error()->status, 401);
  auto requests = main_simulator().requests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back();
  EXPECT_TRUE(last.target.starts_with("/hop/2/v1/samplenumber/")) << last.target;
  EXPECT_FALSE(last.header("authorization").has_value());
}

// An error body in ISO-8859-1, which the simulator's JSON control cannot carry.
TEST_P(CurlLabClientTest, DecodesAnErrorBodyByItsCharset) {
  labsim::Behaviour behaviour;
  behaviour.status = 503;
  behaviour.body = "\"Wartung \xe4\"";
  behaviour.content_type = "application/json; charset=ISO-8859-1";
  main_simulator().set_behaviour(behaviour);
  auto reply = get_sample_number_pdf(configuration(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(
      debug_form(reply.error()),
      R"(ResponseError(ResponseContent { status: 503, content: "\"Wartung ä\"", entity: Some(UnknownValue("Wartung ä")) }))");
}

}  // namespace
}  // namespace viduvorori
