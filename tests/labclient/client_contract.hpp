#pragma once
// The lab client's contract: what it does against the lab-service simulator over real HTTPS on
// loopback, whichever HTTP client it is built with. Written once and compiled into each
// backend's test program, which provides the simulators (`LabSimulators`) and instantiates the
// suite with them:
//
//   INSTANTIATE_TEST_SUITE_P(Curl, LabClientContract, ::testing::Values(ClientBackend{...}));
//
// The client is the program's default configuration (`LabClientConfiguration::create_default`);
// each program makes it trust the test CA that signed the Main and Other simulators'
// certificates (the build's CA bundle on Linux, the Root store of the Wine prefix on Windows).

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "labclient/lab_client.hpp"

namespace viduvorori {

// The bearer token every simulator asks for.
inline constexpr std::string_view kLabSimulatorToken = "s3cr3t-t0ken";

enum class LabSimulator {
  Main,       // the service under test, with a trusted certificate
  Other,      // another service, on another port, with a trusted certificate
  Untrusted,  // a certificate no one trusts
  Plain,      // plain http
};

// A request as a simulator received it.
struct SeenRequest {
  std::string method;
  std::string target;                                        // as sent, percent-encoding kept
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The client's port of the connection it came on: one per connection.
  int client_port = 0;

  // The values of every header `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
};

// The running simulators of one test, as the platform has them: started for the test, or
// started once for all tests and reset for each. Forgets what earlier tests did.
class LabSimulators {
 public:
  virtual ~LabSimulators() = default;

  // "https://localhost:PORT", "http://" for Plain.
  virtual std::string origin(LabSimulator which) = 0;
  // Forgets the recorded requests and the behaviour.
  virtual void reset(LabSimulator which) = 0;
  // Misbehaves from now on, as the simulator's JSON object for it says (see
  // labsim::behaviour_from_json: status, body, head_delay_ms, redirect_hops, ...).
  virtual void set_behaviour(LabSimulator which, const nlohmann::json& behaviour) = 0;
  // The requests received since the last reset.
  virtual std::vector<SeenRequest> requests(LabSimulator which) = 0;
  // "https://localhost:PORT" with nothing listening on the port.
  virtual std::string closed_origin() = 0;
};

// One HTTP client under the contract.
struct ClientBackend {
  std::string_view name;
  // Starts (or resets) the simulators for one test; nullptr, after a test failure, when it
  // cannot.
  std::unique_ptr<LabSimulators> (*start_simulators)();
  // The client's `HttpError::code` for more redirects than allowed, and for a redirect from
  // https to plain http.
  std::string_view too_many_redirects_code;
  std::string_view refused_redirect_code;
};

void PrintTo(const ClientBackend& backend, std::ostream* out);

class LabClientContract : public ::testing::TestWithParam<ClientBackend> {
 protected:
  void SetUp() override;
  // The client first: its open connections end before a server stops.
  void TearDown() override;

  LabClientConfiguration& configuration() { return *configuration_; }
  LabSimulators& simulators() { return *simulators_; }
  // A new sample from Main; then Main's requests are forgotten.
  SampleInfo issue_sample();

 private:
  std::unique_ptr<LabSimulators> simulators_;
  std::optional<LabClientConfiguration> configuration_;
};

// The patient of most requests.
SampleNumberRequest contract_patient();

}  // namespace viduvorori
