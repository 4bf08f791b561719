// The window in which a kill still orders a second sample: from the moment an order's sample
// request starts (its connection included) until the reply's sample is on the disk in the
// order journal. A kill in it leaves the order uncertain (its record is on the disk before the
// request goes out): asked again at the next start, with a warning. Measured as the program does
// it, one new lab client per order, against the simulator over HTTPS on loopback, with the journal
// on the working directory's file system. Prints the median and the 99th percentile of the whole
// window and of its two parts. Usage: bench_journal_window PKI_DIR [ORDERS]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "labclient/lab_client.hpp"
#include "labsim/labsim.hpp"
#include "orders/order_journal.hpp"
#include "support/content_digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using viduvorori::OrderStep;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  fmt::print("journal window: {:<38} median {:6.2f} ms, p99 {:6.2f} ms ({} orders)\n", what,
             at(0.5), at(0.99), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: bench_journal_window PKI_DIR [ORDERS]\n");
    return 2;
  }
  const std::string pki = argv[1];
  const int orders = argc > 2 ? std::atoi(argv[2]) : 300;
  setenv("no_proxy", "localhost,127.0.0.1", 1);
  setenv("NO_PROXY", "localhost,127.0.0.1", 1);

  viduvorori::labsim::Options options;
  options.cert_path = pki + "/server.pem";
  options.key_path = pki + "/server.key";
  options.token = "bench-token";
  auto simulator = viduvorori::labsim::Simulator::start(std::move(options));
  if (!simulator) {
    fmt::print(stderr, "simulator: {}\n", simulator.error());
    return 1;
  }
  const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     fmt::format("journal-window-{}", std::random_device{}());
  std::filesystem::create_directories(work);
  viduvorori::OrderJournal journal(work / "korvani.journal");

  std::vector<double> whole, request, record, before;
  for (int i = 0; i < orders; ++i) {
    auto lab = viduvorori::LabClientConfiguration::create_default();
    if (!lab) return 1;
    lab->base_url = (*simulator)->base_url();
    lab->bearer_token = "bench-token";
    viduvorori::SampleNumberRequest sample_request;
    sample_request.patient_number = std::to_string(1000 + i);
    sample_request.patient_family_name = "Müller";

    const viduvorori::OrderOrigin origin{work / fmt::format("{}.gdt", i),
                                         *viduvorori::digest_of(std::to_string(i)), 0};
    // As the order does: the request is journaled as uncertain before it goes out.
    const auto asked = Clock::now();
    if (!journal.record({origin, std::to_string(1000 + i), OrderStep::Uncertain, "", ""})) return 1;
    const auto sent = Clock::now();
    auto issued = viduvorori::post_sample_number(*lab, std::move(sample_request));
    const auto replied = Clock::now();
    if (!issued) return 1;
    const viduvorori::JournalEntry entry{origin, std::to_string(1000 + i), OrderStep::SampleIssued,
                                         issued->sample_id.to_string(), issued->full_sample_number};
    if (!journal.record(entry)) return 1;
    const auto durable = Clock::now();
    // The order ends as a completed one does, so the journal stays as small as in practice.
    (void)journal.end(entry.origin.file, entry.origin.content);
    whole.push_back(ms(durable - sent));
    request.push_back(ms(replied - sent));
    record.push_back(ms(durable - replied));
    before.push_back(ms(sent - asked));
  }
  report("request sent to sample on the disk", whole);
  report("of it the request (connection included)", request);
  report("of it the journal record (fsync)", record);
  report("before it the uncertain record (fsync)", before);
  std::filesystem::remove_all(work);
  return 0;
}
