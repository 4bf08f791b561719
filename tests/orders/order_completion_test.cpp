// The sample order completion against the lab-service simulator over real HTTPS on loopback,
// with the label printed by a real program: every way an order ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "labsim/labsim.hpp"
#include "orders/orders.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using labsim::Behaviour;
using testing::CapturedRecord;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;

constexpr std::string_view kToken = "order-t0ken";

// Builds a path under the directory the build passes as VIDUVORORI_TEST_PKI_DIR; for example,
// pki("server.pem") gives "<that dir>/server.pem".
std::string pki(std::string_view name) {
  return std::string(VIDUVORORI_TEST_PKI_DIR) + "/" + std::string(name);
}

// Goes through u8string so non-ASCII names come out as UTF-8 bytes whatever the locale. The
// iterator copy is needed because u8string yields std::u8string in C++20, which does not convert
// to std::string.
std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// Quotes the path so that the print command, which is split with quote handling (see the
// UnterminatedQuote case), keeps a path with spaces as one argument.
std::string single_quoted(const fs::path& path) { return "'" + text_of(path) + "'"; }

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// failed stream yields no characters.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The one patient every order is placed for. The tests check "42" and "Müller" in reports and
// "FEMALE" and "1961-04-03" in the request body, so changing a field here means changing those
// expectations.
PatientData patient() {
  using namespace std::chrono;
  return {"42", "Anna", "Müller", year(1961) / 4 / 3, Sex::Female};
}

// Each test gets a fresh simulator on loopback and a temporary directory. The print command runs
// the argument recorder, which writes what it was given to printed_, so a test can see what was
// printed without a printer.
class OrderCompletionTest : public ::testing::Test {
 protected:
  // Runs once for the suite; the third argument 1 overwrites any value already in the environment.
  static void SetUpTestSuite() {
    // A proxy of the machine must not take loopback requests.
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    // Both spellings are set, since either may be the one consulted.
    setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  }

  // The looped tests call SetUp again for each case. That replaces the simulator and resets the
  // settings, but dir_ stays the same directory, so files left by an earlier case are still there.
  void SetUp() override {
    labsim::Options options;
    options.cert_path = pki("server.pem");
    options.key_path = pki("server.key");
    options.token = std::string(kToken);
    auto started = labsim::Simulator::start(std::move(options));
    // started holds either the running simulator or an error text, which is printed when the
    // assertion fails.
    ASSERT_TRUE(started.has_value()) << started.error();
    simulator_ = std::move(*started);

    printed_ = dir_.path() / "printed.bin";
    // Without this, a printed.bin left by an earlier case would make printed() report that case's
    // print run.
    fs::remove(printed_);
    // Restores the limits a case may have lowered; the size case sets max_bytes to 16 KiB.
    body_limits_ = HttpBodyLimits{32 * 1024 * 1024, 1024 * 1024};
    settings_.auth_token = std::string(kToken);
    settings_.pdf_dir = dir_.path() / "pdf";
    // The recorder gets its out file first, then the label path that the order puts in place of
    // %s. printed() therefore drops the first two recorded arguments.
    settings_.print_command =
        single_quoted(testing::kArgRecorder) + " " + single_quoted(printed_) + " %s";
    // Reset here because some cases point base_url_ at a bad URL or at a stopped server.
    base_url_ = simulator_->base_url();
  }

  // A lab client of the build's kind, sent to the simulator (or to `base_url_`).
  MakeLabClient lab_client() {
    // The lambda reads base_url_, body_limits_ and head_timeout_ only when complete_sample_order
    // calls it, so changes a case makes after this point still apply. An error from create_default
    // is passed on unchanged.
    return [this]() -> std::expected<LabClientConfiguration, HttpError> {
      auto lab = LabClientConfiguration::create_default();
      if (!lab) return lab;
      lab->base_url = base_url_;
      lab->body_limits = body_limits_;
      lab->head_timeout = head_timeout_;
      return lab;
    };
  }

  OrderReport order() { return complete_sample_order(patient(), settings_, lab_client()); }

  // The records of the order at warn level and above.
  std::vector<CapturedRecord> problems() const {
    // Keeps only records whose level compares <= Warn, which covers warnings and errors; the tests
    // count these to require exactly one problem, or none.
    std::vector<CapturedRecord> out;
    for (const auto& record : log_.records()) {
      if (record.level <= Level::Warn) out.push_back(record);
    }
    return out;
  }

  // The labels in the PDF directory.
  std::vector<fs::path> labels() const {
    std::vector<fs::path> out;
    // The error_code overload turns a missing or unusable PDF directory into an empty list instead
    // of an exception; the failure cases rely on this.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(settings_.pdf_dir, ignored)) {
      out.push_back(entry.path());
    }
    return out;
  }

  // What the print program was given after its own name and its out file; empty when it
  // did not run.
  std::vector<std::string> printed() const {
    // An absent recording, or one with fewer than two arguments, means the program did not run.
    // For example, the recorded arguments "rec out /d/pdf/7.pdf" give ["/d/pdf/7.pdf"].
    const auto args = testing::recorded_args(printed_);
    if (!args || args->size() < 2) return {};
    return std::vector<std::string>(args->begin() + 2, args->end());
  }

  // Declared first so that it is constructed before the members of the derived fixture, whose
  // journal paths use dir_.path().
  testing::TempDir dir_;
  LogCapture log_;
  std::unique_ptr<labsim::Simulator> simulator_;
  OrderSettings settings_;
  std::string base_url_;
  HttpBodyLimits body_limits_{32 * 1024 * 1024, 1024 * 1024};
  // The time allowed for a reply's head. The "no reply in time" case lowers it to 300 ms, and
  // since SetUp does not reset it, the loop restores it.
  std::chrono::milliseconds head_timeout_{30000};
  fs::path printed_;
};

TEST_F(OrderCompletionTest, StoresThePrivateLabelAndPrintsIt) {
  const OrderReport report = order();
  EXPECT_EQ(report.outcome, Outcome::Finished);
  EXPECT_EQ(report.shortfall, std::nullopt);

  EXPECT_THAT(problems(), ::testing::IsEmpty());
  ASSERT_EQ(simulator_->samples_issued(), 1);
  const auto requests = simulator_->requests();
  // One request for the sample number, then one for its PDF.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].header("user-agent"), "dovudededi/0.1.0");
  EXPECT_THAT(requests[0].body, HasSubstr(R"("patientNumber":"42")"));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("sex":"FEMALE")"));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("patientBirthday":"1961-04-03")"));

  // The directory was made for the labels, for its owner alone.
  const auto made = labels();
  ASSERT_EQ(made.size(), 1u);
  // Neither group nor others may have any permission bit on the created directory.
  EXPECT_EQ(
      fs::status(settings_.pdf_dir).permissions() & (fs::perms::group_all | fs::perms::others_all),
      fs::perms::none);
  EXPECT_EQ(made[0].extension(), ".pdf");
  EXPECT_THAT(read_all(made[0]), StartsWith("%PDF-1.4\n"));
  // The label file is named after the id used in the PDF request's path, so the stem and the
  // target must agree.
  EXPECT_EQ(requests[1].target, "/v1/samplenumber/" + made[0].stem().string() + "/pdf");
  EXPECT_EQ(printed(), std::vector<std::string>{text_of(made[0])});
  ASSERT_TRUE(report.sample_number.has_value());
  EXPECT_THAT(read_all(made[0]), HasSubstr(*report.sample_number));
}

// With times set to 1, only the first PDF request gets a 404, so the retry succeeds and the
// simulator sees 2 PDF requests.
TEST_F(OrderCompletionTest, APassingDownloadFaultIsAskedAgain) {
  Behaviour missing;
  missing.applies_to = Behaviour::Requests::Pdf;
  missing.times = 1;
  missing.status = 404;
  simulator_->set_behaviour(missing);

  const OrderReport report = order();
  EXPECT_EQ(report.outcome, Outcome::Finished);
  EXPECT_EQ(report.shortfall, std::nullopt);

  EXPECT_EQ(simulator_->pdf_requests(), 2);
  EXPECT_EQ(labels().size(), 1u);
  EXPECT_EQ(printed().size(), 1u);
}

// The GDT file is deleted all the same: the sample exists, and ordering again would give the
// patient a second one. The label has to come from elsewhere, and the record says so.
TEST_F(OrderCompletionTest, AFailedDownloadCompletesTheOrderWithoutALabel) {
  // With no times limit, every PDF request gets a 404. Three PDF requests means the first try plus
  // two more before giving up, with a warning rather than an error.
  Behaviour missing;
  missing.applies_to = Behaviour::Requests::Pdf;
  missing.status = 404;
  simulator_->set_behaviour(missing);

  const OrderReport report = order();
  EXPECT_EQ(report.outcome, Outcome::Finished);
  EXPECT_EQ(report.shortfall, Outcome::LabelMissing);
  EXPECT_TRUE(report.sample_number.has_value());

  EXPECT_EQ(simulator_->samples_issued(), 1);
  EXPECT_EQ(simulator_->pdf_requests(), 3);
  const auto records = problems();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_THAT(records[0].message, StartsWith("While getting PDF "));
  EXPECT_THAT(records[0].message, HasSubstr("404"));
  EXPECT_THAT(labels(), ::testing::IsEmpty());
  EXPECT_THAT(printed(), ::testing::IsEmpty());
}

// Every way an order is given up: one error record saying why, nothing printed, and whether the
// lab service may already have issued a sample.
TEST_F(OrderCompletionTest, EachAbandonmentSaysWhyAndWhetherASampleExists) {
  // samples is the count the simulator must report; -1 means the count is not checked.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Outcome outcome;
    std::string record;  // how the error record starts
    int samples;         // issued by the simulator
    Outcome shortfall;
  };
  // Returns a closure that builds a Behaviour for the given requests, lets change adjust it, and
  // installs it. It reads simulator_ when it runs, which is after the loop's SetUp has made that
  // case's simulator.
  const auto behave = [this](Behaviour::Requests requests, auto change) {
    return [this, requests, change] {
      Behaviour behaviour;
      behaviour.applies_to = requests;
      change(behaviour);
      simulator_->set_behaviour(behaviour);
    };
  };
  // The sample number asked for, answered with `status` and `body`.
  const auto replying = [behave](int status, std::string body) {
    return behave(Behaviour::Requests::SampleNumber, [status, body](Behaviour& b) {
      b.status = status;
      b.body = body;
    });
  };
  // Each case is arranged after a fresh SetUp, then one order is placed and checked against the
  // row.
  const Case cases[] = {
      {"lab service URL not valid", [this] { base_url_ = "not a url"; }, Outcome::Retry,
       "sample number from server: ", 0, Outcome::LabService},
      {"service unreachable",
       [this] {
         // Taken before stopping, so the order goes to a port on which nothing listens any more.
         base_url_ = simulator_->base_url();
         simulator_->stop();
       },
       Outcome::Retry, "sample number from server: ", 0, Outcome::LabService},
      {"token refused", replying(401, R"({"message":"unauthorized"})"), Outcome::Retry,
       "sample number from server: ", 0, Outcome::LabService},
      {"too many requests", replying(429, ""), Outcome::Retry, "sample number from server: ", 0,
       Outcome::LabService},
      {"request refused as it stands", replying(422, R"({"message":"patientNumber"})"),
       Outcome::Refused, "sample number from server: ", 0, Outcome::Refused},
      // The request went out and no reply that can be read came back: the lab may have
      // issued a sample, which nobody knows of.
      {"success reply that does not decode", replying(200, "not json"), Outcome::Uncertain,
       "sample number from server: ", 0, Outcome::Uncertain},
      {"success reply cut off",
       behave(Behaviour::Requests::SampleNumber, [](Behaviour& b) { b.cut_body = true; }),
       Outcome::Uncertain, "sample number from server: ", 1, Outcome::Uncertain},
      {"no reply in time",
       [this, behave] {
         // A 300 ms wait against a 1500 ms delay of the head. The closure made by behave is called
         // at once so that the behaviour is installed together with the new timeout.
         head_timeout_ = std::chrono::milliseconds(300);
         behave(Behaviour::Requests::SampleNumber,
                [](Behaviour& b) { b.head_delay = std::chrono::milliseconds(1500); })();
       },
       Outcome::Uncertain, "sample number from server: ", -1, Outcome::Uncertain},
      {"PDF directory cannot be made",
       [this] {
         // A regular file named "file" makes "file/pdf" impossible to create as a directory.
         std::ofstream(dir_.path() / "file") << "x";
         settings_.pdf_dir = dir_.path() / "file" / "pdf";
       },
       Outcome::Kept, "PDF_DIR path created: ", 1, Outcome::LabelNotStored},
      {"label cannot be stored", [this] { settings_.pdf_dir = "/proc/self"; }, Outcome::Kept,
       "created file: ", 1, Outcome::LabelNotStored},
      {"body of the label cut off",
       behave(Behaviour::Requests::Pdf, [](Behaviour& b) { b.cut_body = true; }), Outcome::Kept,
       "bytes: ", 1, Outcome::LabelNotStored},
      {"label larger than the limit",
       [this] {
         // A 64 KiB label, sent chunked, against a 16 KiB limit.
         body_limits_.max_bytes = 16 * 1024;
         Behaviour behaviour;
         behaviour.applies_to = Behaviour::Requests::Pdf;
         behaviour.body_length = 64 * 1024;
         behaviour.chunked = true;
         simulator_->set_behaviour(behaviour);
       },
       Outcome::Kept, "bytes: ", 1, Outcome::LabelNotStored},
      {"print command with an open quote", [this] { settings_.print_command = "lpr '%s"; },
       Outcome::Kept, "splitted print command: UnterminatedQuote", 1, Outcome::PrintNotStarted},
      {"print program missing",
       [this] { settings_.print_command = text_of(dir_.path() / "no-such-program") + " %s"; },
       Outcome::Kept, "failed to start print command: Os { code: 2, kind: NotFound", 1,
       Outcome::PrintNotStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts this case from a fresh simulator and fresh settings.
    SetUp();
    c.arrange();

    const OrderReport report = order();
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.shortfall, c.shortfall);
    // The staff hear of it with the patient's number and family name.
    EXPECT_EQ(report.patient_number, "42");
    EXPECT_EQ(report.family_name, "Müller");
    // The sample number is known exactly when the service issued one and said so.
    EXPECT_EQ(report.sample_number.has_value(), c.samples == 1 && c.outcome != Outcome::Uncertain);

    const auto records = problems();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_THAT(records[0].message, StartsWith(c.record));
    // The timeout case uses -1 to skip this check.
    if (c.samples >= 0) {
      EXPECT_EQ(simulator_->samples_issued(), c.samples);
    }
    EXPECT_THAT(printed(), ::testing::IsEmpty());
    // Stops this case's simulator before the next SetUp starts another.
    simulator_.reset();
    head_timeout_ = std::chrono::milliseconds(30000);
    // Clears the records so the next case's count of exactly one problem starts from zero.
    log_.clear();
  }
}

// A print program that fails completes the order all the same; the report says how it ended.
TEST_F(OrderCompletionTest, AFailingPrintProgramIsReportedWithItsStatus) {
  // The recorder ends with 1 when it cannot write its out file.
  settings_.print_command = single_quoted(testing::kArgRecorder) + " " +
                            single_quoted(dir_.path() / "no-such-dir" / "args") + " %s";

  const OrderReport report = order();

  EXPECT_EQ(report.outcome, Outcome::Finished);
  EXPECT_EQ(report.shortfall, Outcome::PrintFailed);
  // An exit code of 1 and an empty second field.
  EXPECT_EQ(report.print_status, (ExitStatus{1, std::nullopt}));
  EXPECT_TRUE(report.sample_number.has_value());
  EXPECT_EQ(report.patient_number, "42");
  EXPECT_EQ(report.family_name, "Müller");
  const auto records = problems();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].message, StartsWith("Print command failed with "));
}

TEST_F(OrderCompletionTest, ALabClientThatCannotBeMadeAbandonsBeforeASample) {
  // A factory that fails before any client exists, so no request reaches the simulator.
  const MakeLabClient failing = [] {
    return std::expected<LabClientConfiguration, HttpError>(
        std::unexpected(HttpError{HttpErrorKind::Init, "ModuleLoad", "not found"}));
  };

  const OrderReport report = complete_sample_order(patient(), settings_, failing);
  EXPECT_EQ(report.outcome, Outcome::Retry);
  EXPECT_EQ(report.shortfall, Outcome::LabService);

  const auto records = problems();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].message, HasSubstr("ModuleLoad"));
  EXPECT_TRUE(simulator_->requests().empty());
}

// The journal: an order that stopped after its sample goes on from where it stopped, and
// never asks for another sample.
class JournaledOrderTest : public OrderCompletionTest {
 protected:
  // Passes the journal place, so the order is recorded and can resume.
  OrderReport order_journaled(PatientData who = patient()) {
    return complete_sample_order(std::move(who), settings_, lab_client(), place());
  }

  const JournalPlace& place() { return journal_place_; }

  // The first journal entry for the origin's file and content digest. An unreadable journal or no
  // entries gives nullopt.
  std::optional<JournalEntry> entry() {
    const auto entries = journal_.entries_of(origin_.file, origin_.content);
    if (!entries || entries->empty()) return std::nullopt;
    return entries->front();
  }

  // Counts POST requests; the tests expect one for each time a sample number was asked for.
  int posts() const {
    int count = 0;
    for (const auto& request : simulator_->requests()) count += request.method == "POST";
    return count;
  }

  // journal_, origin_ and journal_place_ are built in this order. journal_place_ keeps a pointer
  // to journal_, so assigning a new OrderJournal to journal_ later keeps the place valid.
  OrderJournal journal_{dir_.path() / "korvani.journal"};
  OrderOrigin origin_{dir_.path() / "a.gdt", *digest_of("the file's bytes"), 0};
  JournalPlace journal_place_{&journal_, origin_};
};

TEST_F(JournaledOrderTest, AbandonedAfterItsSampleItResumesWithoutAnotherOne) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    OrderStep journaled;  // where the abandoned order stood
  };
  // Saved to let mend_it put back what break_it changed.
  const std::string print_command = settings_.print_command;
  const fs::path pdf_dir = settings_.pdf_dir;
  const Case cases[] = {
      {"print program missing",
       [this] { settings_.print_command = text_of(dir_.path() / "no-such-program") + " %s"; },
       [this, print_command] { settings_.print_command = print_command; }, OrderStep::LabelStored},
      {"PDF directory unusable",
       [this] {
         std::ofstream(dir_.path() / "file") << "x";
         settings_.pdf_dir = dir_.path() / "file" / "pdf";
       },
       [this, pdf_dir] { settings_.pdf_dir = pdf_dir; }, OrderStep::SampleIssued},
      {"label cut off",
       [this] {
         Behaviour behaviour;
         behaviour.applies_to = Behaviour::Requests::Pdf;
         behaviour.cut_body = true;
         simulator_->set_behaviour(behaviour);
       },
       [this] { simulator_->set_behaviour(Behaviour{}); }, OrderStep::SampleIssued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A separate journal file for each case, so an earlier case's entries cannot make this one
    // look resumed.
    journal_ = OrderJournal(dir_.path() / ("journal-" + c.name));
    c.break_it();
    const OrderReport abandoned = order_journaled();
    EXPECT_EQ(abandoned.outcome, Outcome::Resume);
    ASSERT_TRUE(entry().has_value());
    // A print that cannot start leaves the entry at LabelStored; a directory or download failure
    // leaves it at SampleIssued.
    EXPECT_EQ(entry()->step, c.journaled);
    EXPECT_EQ(entry()->sample_number, abandoned.sample_number);

    c.mend_it();
    log_.clear();
    const OrderReport resumed = order_journaled();
    EXPECT_EQ(resumed.outcome, Outcome::Finished);
    EXPECT_EQ(resumed.shortfall, std::nullopt);
    EXPECT_TRUE(resumed.journaled);
    EXPECT_EQ(resumed.sample_number, abandoned.sample_number);
    // The resumed order must not ask for a second sample.
    EXPECT_EQ(simulator_->samples_issued(), 1) << "one sample, whatever happened";
    EXPECT_EQ(posts(), 1);
    ASSERT_EQ(printed().size(), 1u);
    // The label printed on resuming is the file named after the journaled sample id.
    EXPECT_EQ(fs::path(printed()[0]).filename(), fs::path(entry()->sample_id + ".pdf"));
    EXPECT_EQ(entry()->step, OrderStep::Printed);
    EXPECT_THAT(log_.messages(), ::testing::Contains(StartsWith("Resuming the order of sample")));

    // Printed: handling the same content again does nothing at all, and reports the label it
    // printed before, with its patient.
    fs::remove(printed_);
    const auto requests = simulator_->requests().size();
    const OrderReport again = order_journaled();
    EXPECT_EQ(again.outcome, Outcome::Finished);
    EXPECT_EQ(again.shortfall, std::nullopt);
    EXPECT_EQ(again.sample_id, entry()->sample_id);
    EXPECT_EQ(again.sample_number, abandoned.sample_number);
    EXPECT_EQ(again.patient_number, "42");
    EXPECT_EQ(again.family_name, "Müller");
    // The third handling sends no request at all.
    EXPECT_EQ(simulator_->requests().size(), requests);
    EXPECT_TRUE(printed().empty());
    simulator_.reset();
  }
}

TEST_F(JournaledOrderTest, AStoredLabelIsPrintedAndOneThatIsGoneIsFetchedAgain) {
  for (const bool remove_label : {false, true}) {
    SCOPED_TRACE(remove_label ? "label gone" : "label stored");
    SetUp();
    // A separate journal and PDF directory for each pass, so the first pass's label is not counted
    // in the second.
    journal_ = OrderJournal(dir_.path() / (remove_label ? "j1" : "j2"));
    settings_.pdf_dir = dir_.path() / (remove_label ? "pdf1" : "pdf2");
    const std::string print_command = settings_.print_command;
    // A quoted program that does not exist: the label is stored, printing cannot start, and the
    // order stops for resuming.
    settings_.print_command = "'" + text_of(dir_.path() / "no-such-program") + "' %s";
    ASSERT_EQ(order_journaled().outcome, Outcome::Resume);
    ASSERT_EQ(labels().size(), 1u);
    // With the label gone, resuming must fetch it again, which shows in the PDF request count.
    if (remove_label) fs::remove(labels()[0]);
    const int pdf_requests = simulator_->pdf_requests();

    settings_.print_command = print_command;
    EXPECT_EQ(order_journaled().outcome, Outcome::Finished);
    EXPECT_EQ(simulator_->pdf_requests(), pdf_requests + (remove_label ? 1 : 0));
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(printed().size(), 1u);
    simulator_.reset();
  }
}

TEST_F(JournaledOrderTest, AnUncertainOrderIsAskedAgainOnlyWithAWarning) {
  // Only the first sample-number reply is cut off, so the second attempt gets a readable one.
  Behaviour cut;
  cut.applies_to = Behaviour::Requests::SampleNumber;
  cut.cut_body = true;
  cut.times = 1;
  simulator_->set_behaviour(cut);
  EXPECT_EQ(order_journaled().outcome, Outcome::Uncertain);
  ASSERT_TRUE(entry().has_value());
  EXPECT_EQ(entry()->step, OrderStep::Uncertain);

  log_.clear();
  EXPECT_EQ(order_journaled().outcome, Outcome::Finished);
  EXPECT_EQ(posts(), 2);
  const auto records = problems();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_THAT(records[0].message, HasSubstr("got no reply that could be read"));
  EXPECT_EQ(entry()->step, OrderStep::Printed);
}

// Nothing is requested that the journal cannot hold: an order whose journal cannot be read, or
// cannot take the record of the request, or whose file has no digest, sends nothing and waits.
TEST_F(JournaledOrderTest, AJournalThatCannotTakeTheRequestStopsItBeforeItIsSent) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    const char* cause;  // in the error record
  };
  // The same name the fixture's journal uses, which the error record must mention.
  const fs::path path = dir_.path() / "korvani.journal";
  const Case cases[] = {
      {"a directory in its place", [&] { fs::create_directory(path); }, "IsADirectory"},
      {"a link in its place",
       [&] {
         std::ofstream(dir_.path() / "elsewhere") << "";
         fs::create_symlink(dir_.path() / "elsewhere", path);
       },
       "FilesystemLoop"},
      {"not writable after it was read",
       [&] {
         // The journal is read while it is still a file, and the path is replaced only afterwards.
         ASSERT_TRUE(journal_.entries_of(origin_.file, origin_.content).has_value());
         fs::create_directory(path);
       },
       "IsADirectory"},
      {"no digest of the file", [&] { journal_place_.origin.reset(); }, "no digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Removes the directory, link or file left by the previous case.
    fs::remove_all(path);
    journal_ = OrderJournal(path);
    // Rebuilt because a previous case may have reset the origin.
    journal_place_ = JournalPlace{&journal_, origin_};
    c.break_it();
    log_.clear();
    const OrderReport report =
        complete_sample_order(patient(), settings_, lab_client(), journal_place_);
    EXPECT_EQ(report.outcome, Outcome::Retry);
    EXPECT_EQ(report.shortfall, Outcome::JournalUnusable);
    EXPECT_EQ(report.journal, path);
    EXPECT_EQ(posts(), 0) << "nothing is sent";
    const auto records = problems();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_THAT(records[0].message, HasSubstr("korvani.journal"));
    EXPECT_THAT(records[0].message, HasSubstr(c.cause));
    // symlink_status does not follow a link, so this checks that nothing was created at the path
    // in place of the directory or link.
    EXPECT_EQ(fs::symlink_status(path).type() == fs::file_type::regular, false);
    simulator_.reset();
  }
}

// A request the service certainly did not take (the connection refused, an error status)
// takes its record back: a later attempt is no uncertain one. An earlier attempt's uncertainty
// stays.
TEST_F(JournaledOrderTest, ARequestThatIssuedNoSampleLeavesNoEntry) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "connection refused" : "error status");
    SetUp();
    journal_ = OrderJournal(dir_.path() / (refused ? "j1" : "j2"));
    if (refused) {
      // Port 1 on loopback, where nothing listens, so the connection is refused.
      base_url_ = "https://127.0.0.1:1/v1";
    } else {
      Behaviour failing;
      failing.applies_to = Behaviour::Requests::SampleNumber;
      failing.status = 503;
      failing.body = "{}";
      simulator_->set_behaviour(failing);
    }
    const OrderReport report = order_journaled();
    EXPECT_EQ(report.outcome, Outcome::Retry);
    EXPECT_EQ(report.shortfall, Outcome::LabService);
    EXPECT_FALSE(entry().has_value());
    // A new OrderJournal on the same path reads the file itself, showing that no entry was written
    // to disk.
    EXPECT_FALSE(OrderJournal(journal_.path()).entries_of(origin_.file, origin_.content)->size());

    // After an attempt whose reply was lost, a refused one leaves the entry uncertain.
    ASSERT_TRUE(journal_.record(JournalEntry{origin_, "42", OrderStep::Uncertain, "", ""}));
    EXPECT_EQ(order_journaled().outcome, Outcome::Retry);
    ASSERT_TRUE(entry().has_value());
    EXPECT_EQ(entry()->step, OrderStep::Uncertain);
    simulator_.reset();
  }
}

// A done order holds for the file it was done with; the same bytes in another file are ordered.
TEST_F(JournaledOrderTest, ThePrintedOrderOfAnotherFileIsOrderedAgain) {
  // file_now tells apart files with the same content. The same value gives no new order; a
  // different value gives a new one.
  journal_place_.file_now = DoneFile{7, 100};
  ASSERT_EQ(order_journaled().outcome, Outcome::Finished);
  ASSERT_EQ(entry()->step, OrderStep::Printed);
  EXPECT_EQ(order_journaled().outcome, Outcome::Finished);
  EXPECT_EQ(posts(), 1) << "the same file: done";
  journal_place_.file_now = DoneFile{8, 100};
  EXPECT_EQ(order_journaled().outcome, Outcome::Finished);
  EXPECT_EQ(posts(), 2) << "another file with the same bytes: a new order";
}

}  // namespace
}  // namespace viduvorori
