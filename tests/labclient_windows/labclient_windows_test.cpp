// The lab client on WinHTTP, under Wine, against the host's lab-service simulators over real
// HTTPS on loopback (started by labsim_fixture_windows.sh; their ports in
// VIDUVORORI_LABSIM_DIR): the contract (tests/labclient/client_contract.cpp), and the proxies
// of the environment, which are this client's own. The simulators record every request;
// /_control/ tells them how to answer and what they received.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "client_contract.hpp"
#include "labclient/lab_client.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using nlohmann::json;

std::string labsim_file(std::string_view name) {
  return std::string(VIDUVORORI_LABSIM_DIR) + "/" + std::string(name);
}

int simulator_port(const std::string& name) {
  std::ifstream in(labsim_file(name + ".port"));
  int port = 0;
  in >> port;
  return port;
}

std::string origin(const std::string& name, std::string_view scheme = "https") {
  return std::string(scheme) + "://localhost:" + std::to_string(simulator_port(name));
}

// The fixture's name of a simulator.
std::string name_of(LabSimulator which) {
  switch (which) {
    case LabSimulator::Main:
      return "main";
    case LabSimulator::Other:
      return "other";
    case LabSimulator::Untrusted:
      return "untrusted";
    case LabSimulator::Plain:
      return "plain";
  }
  return "main";
}

SeenRequest seen_request(const json& recorded) {
  SeenRequest request;
  request.method = recorded.value("method", "");
  request.target = recorded.value("target", "");
  request.body = recorded.value("body", "");
  request.client_port = recorded.value("remote_port", 0);
  for (const auto& header : recorded["headers"]) {
    request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
  }
  return request;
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
  // The requests received since the last reset.
  std::vector<SeenRequest> requests() {
    json all = json::parse(call("GET", "/_control/requests", std::nullopt), nullptr, false);
    EXPECT_TRUE(all.is_array());
    std::vector<SeenRequest> seen;
    if (all.is_array()) {
      for (const auto& recorded : all) seen.push_back(seen_request(recorded));
    }
    return seen;
  }

 private:
  std::string call(std::string method, std::string path, std::optional<std::string> body) {
    if (!client_) return {};
    HttpRequest request{std::move(method), origin_ + path, {}, std::move(body), {}};
    auto reply = client_->send(request, {});
    EXPECT_TRUE(reply.has_value()) << origin_ << path << ": " << debug_form(reply.error());
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << origin_ << path << ": " << reply->body;
    return reply->body;
  }

  std::string origin_;
  std::unique_ptr<HttpClient> client_;
};

void set_environment(const std::string& name, const std::string& value) {
  std::string assignment = name + "=" + value;  // an empty value removes the variable
  ASSERT_EQ(_putenv(assignment.c_str()), 0) << name;
}

// Wine's WinHTTP would take a proxy of the host's environment.
void clear_proxy_variables() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                           "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    set_environment(name, "");
  }
}

// The fixture's simulators, running for all tests; Main and Other are reset for each test, the
// others where a test asks. The untrusted one cannot be controlled (no client here trusts it):
// its requests are read from its record file.
class HostSimulators final : public LabSimulators {
 public:
  HostSimulators() {
    clear_proxy_variables();
    main_.reset();
    other_.reset();
    reset(LabSimulator::Untrusted);
  }

  std::string origin(LabSimulator which) override {
    return viduvorori::origin(name_of(which), which == LabSimulator::Plain ? "http" : "https");
  }

  void reset(LabSimulator which) override {
    if (which == LabSimulator::Untrusted) {
      untrusted_seen_ = untrusted_records().size();
    } else {
      control(which).reset();
    }
  }

  void set_behaviour(LabSimulator which, const json& behaviour) override {
    ASSERT_NE(which, LabSimulator::Untrusted);
    control(which).set_behaviour(behaviour);
  }

  std::vector<SeenRequest> requests(LabSimulator which) override {
    if (which != LabSimulator::Untrusted) return control(which).requests();
    std::vector<SeenRequest> seen;
    auto records = untrusted_records();
    for (std::size_t i = untrusted_seen_; i < records.size(); ++i) {
      seen.push_back(seen_request(records[i]));
    }
    return seen;
  }

  std::string closed_origin() override { return "https://localhost:1"; }

 private:
  SimulatorControl& control(LabSimulator which) {
    switch (which) {
      case LabSimulator::Other:
        return other_;
      case LabSimulator::Plain:
        return plain_;
      default:
        return main_;
    }
  }

  static std::vector<json> untrusted_records() {
    std::vector<json> records;
    std::ifstream in(labsim_file("untrusted.requests"));
    for (std::string line; std::getline(in, line);) {
      records.push_back(json::parse(line, nullptr, false));
    }
    return records;
  }

  SimulatorControl main_{origin(LabSimulator::Main)};
  SimulatorControl other_{origin(LabSimulator::Other)};
  SimulatorControl plain_{origin(LabSimulator::Plain)};
  std::size_t untrusted_seen_ = 0;
};

std::unique_ptr<LabSimulators> host_simulators() {
  EXPECT_NE(simulator_port("main"), 0) << "no simulator; see labsim_fixture_windows.sh";
  if (simulator_port("main") == 0) return nullptr;
  return std::make_unique<HostSimulators>();
}

const ClientBackend kWinHttp{"WinHTTP", &host_simulators, "ERROR_WINHTTP_REDIRECT_FAILED",
                             "ERROR_WINHTTP_REDIRECT_FAILED"};

INSTANTIATE_TEST_SUITE_P(WinHttp, LabClientContract, ::testing::Values(kWinHttp));

// ---- What the WinHTTP client does beyond the contract ----

// The contract's fixture; the environment is left without proxy variables.
class LabClientWindowsTest : public LabClientContract {
 protected:
  void TearDown() override {
    LabClientContract::TearDown();
    clear_proxy_variables();
  }
};

INSTANTIATE_TEST_SUITE_P(WinHttp, LabClientWindowsTest, ::testing::Values(kWinHttp));

TEST_P(LabClientWindowsTest, ProxiesFromTheEnvironment) {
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
    clear_proxy_variables();
    for (const auto& [name, value] : cases[i].variables) set_environment(name, value);
    configuration().base_url =
        simulators().origin(cases[i].plain ? LabSimulator::Plain : LabSimulator::Main) + "/v1";
    auto info = post_sample_number(configuration(), contract_patient());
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
