/*
 * Tests print_pdf, which puts a PDF path into a PRINT_COMMAND template, splits the result into
 * words with shell-like quoting, starts the first word as a program and reports how it ended. The
 * fixture points each command at testing::kArgRecorder, which writes the arguments it gets into an
 * out file inside a fresh temporary directory. received() reads those arguments back, so each case
 * compares the words the program really got. A LogCapture collects the records print_pdf writes,
 * so the tests also check which messages appear at which level, and which failures are left for
 * the caller to report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "orders/orders.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/debug_form.hpp"
#include "support/testing/log_capture.hpp"
#include "support/testing/scoped_env.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using testing::CapturedRecord;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::recorded_args;
using Words = std::vector<std::string>;

// Copies the path's UTF-8 bytes into a plain string, so it can be compared with recorded arguments
// and log text.
std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// Every backslash doubled, as the path is put into the command line.
std::string doubled(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // For example the text a\b becomes a\\b; no other character is changed.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `text` in single quotes, for paths that hold none.
std::string single_quoted(const fs::path& path) {
  std::string out = "'";
  out += text_of(path);
  out += '\'';
  return out;
}

class PrintPdfTest : public ::testing::Test {
 protected:
  // The out file lies in this test's own directory, so no two tests share recorded arguments;
  // recorder_ is kept as text because the logged word list holds strings.
  void SetUp() override {
    out_ = dir_.path() / "args.bin";
    recorder_ = text_of(testing::kArgRecorder);
  }

  // Runs print_pdf on `pdf` with the given PRINT_COMMAND.
  // How the print program ended (nullopt when none was run).
  std::expected<std::optional<ExitStatus>, PrintError> print(const std::string& print_command,
                                                             const fs::path& pdf) {
    // Calls print_pdf with no PrintWait and keeps only the run's status, so tests compare against
    // an ExitStatus or nullopt; a PrintError passes through unchanged.
    auto run = print_pdf(pdf, print_command);
    if (!run) return std::unexpected(run.error());
    return run->status;
  }

  // "'<recorder>' '<out file>' " in front of the rest of a command.
  std::string recorder_command(const std::string& rest) const {
    // Both paths are quoted so that blanks in the temporary directory's path do not split them
    // into several words.
    return single_quoted(testing::kArgRecorder) + " " + single_quoted(out_) + " " + rest;
  }

  // The arguments the recorder received after its own name and the out file.
  Words received() const {
    const auto args = recorded_args(out_);
    // The markers "<not run>" and "<torn>" match no expected word list, so a failed run shows up
    // in the failure message instead of a bad read.
    if (!args) return {"<not run>"};
    if (args->size() < 2) return {"<torn>"};
    return Words(args->begin() + 2, args->end());
  }

  testing::TempDir dir_;
  fs::path out_;
  std::string recorder_;
  LogCapture log_;
};

TEST_F(PrintPdfTest, UnquotedPathArrivesAsOneArgument) {
  const fs::path pdf = dir_.path() / "label.pdf";
  const std::string command = recorder_command("--print %s -n 1");
  ASSERT_TRUE(print(command, pdf).has_value());
  EXPECT_EQ(received(), (Words{"--print", text_of(pdf), "-n", "1"}));

  // The logged command is the template after substitution, with the path's backslashes doubled,
  // which is the text that is then split.
  const std::string line = single_quoted(testing::kArgRecorder) + " " + single_quoted(out_) +
                           " --print " + doubled(text_of(pdf)) + " -n 1";
  // The logged word list starts with the program and the out file, unlike received(), which drops
  // them.
  Words words{recorder_, text_of(out_), "--print", text_of(pdf), "-n", "1"};
  EXPECT_THAT(log_.records(),
              ElementsAre(CapturedRecord{Level::Debug, "viduvorori", "print command: " + line},
                          CapturedRecord{Level::Debug, "viduvorori",
                                         "Splitted to arguments: " + debug_form(words)}));
}

TEST_F(PrintPdfTest, PathWithBlankAndBackslashByQuoting) {
  // A backslash is an ordinary character of a file name here, which shows what the
  // doubling does to it.
  const fs::path pdf = dir_.path() / "my labels" / "a\\b.pdf";
  const std::string path = text_of(pdf);
  const std::string path_doubled = doubled(path);
  const auto blank = path.find(' ');

  struct Case {
    std::string rest;
    Words words;
  };
  // With the path ending in my labels/a\b.pdf, the command line holds a\\b. Unquoted or in double
  // quotes the doubled backslash becomes one again, so those words equal the path, while in single
  // quotes it stays doubled and the case receives path_doubled. An unquoted %s splits at the
  // blank, every %s is replaced, the first % of %%s stays in front of the path, and %5s or text
  // with no placeholder passes through.
  const Case cases[] = {
      {"%s", {path.substr(0, blank), path.substr(blank + 1)}},
      {"\"%s\"", {path}},
      {"'%s'", {path_doubled}},
      {"--file=\"%s\"", {"--file=" + path}},
      {"%s \"%s\"", {path.substr(0, blank), path.substr(blank + 1), path}},
      {"\"%s%s\"", {path + path}},
      {"\"%%s\" %5s", {"%" + path, "%5s"}},
      {"no-placeholder", {"no-placeholder"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Removing the out file makes a case that does not run the recorder read as "<not run>"
    // instead of showing the previous case's words.
    fs::remove(out_);
    ASSERT_TRUE(print(recorder_command(cases[i].rest), pdf).has_value()) << "case " << i;
    EXPECT_EQ(received(), cases[i].words) << "case " << i;
  }
}

TEST_F(PrintPdfTest, FailedPrintProgramIsReportedButTheOrderGoesOn) {
  // The recorder cannot write into a missing directory and exits with 1.
  const std::string command =
      single_quoted(testing::kArgRecorder) + " " + single_quoted(dir_.path() / "no" / "x") + " %s";
  // A nonzero exit is a result, not a PrintError, so the order is not abandoned; the warning about
  // it is the last record.
  EXPECT_EQ(print(command, dir_.path() / "x.pdf"), (ExitStatus{1, std::nullopt}));
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, Level::Warn);
  EXPECT_THAT(records.back().message, ::testing::StartsWith("Print command failed with exit "
                                                            "status 1: "));
  // A program that succeeds leaves no such record.
  log_.clear();
  EXPECT_EQ(print(recorder_command("%s"), dir_.path() / "x.pdf"), (ExitStatus{0, std::nullopt}));
  for (const auto& record : log_.records()) EXPECT_EQ(record.level, Level::Debug);
}

TEST_F(PrintPdfTest, NoWordsWarnsAndRunsNothing) {
  // Each template yields no words: blanks only, a line whose first word starts with # (the rest,
  // even a whole recorder command, is a comment), and a backslash before a newline, which joins
  // lines and leaves nothing.
  const std::string commands[] = {"",      "   ", " \t\n", "# " + recorder_command("%s"),
                                  "  #%s", "\\\n"};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    log_.clear();
    // No program ran and nothing failed, so the result is an empty status rather than an error.
    EXPECT_EQ(print(commands[i], dir_.path() / "x.pdf"), std::nullopt) << "case " << i;
    const auto records = log_.records();
    // First the debug record of the filled command, then a warning quoting the template as given,
    // before substitution.
    ASSERT_EQ(records.size(), 2u) << "case " << i;
    EXPECT_EQ(records[0].level, Level::Debug) << "case " << i;
    EXPECT_EQ(records[1],
              (CapturedRecord{Level::Warn, "viduvorori",
                              "Could not generate print command from '" + commands[i] + "'"}))
        << "case " << i;
  }
  // The out file never appears, so the recorder ran in no case.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(PrintPdfTest, UnterminatedQuoteAbandonsTheOrder) {
  const fs::path pdf = dir_.path() / "x.pdf";
  const std::string commands[] = {recorder_command("\"%s"), recorder_command("'%s"),
                                  recorder_command("\"%s\\")};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    log_.clear();
    const auto printed = print(commands[i], pdf);
    // A quote left open ends the run with SplitFailed; in the third case the trailing backslash
    // does not close the double quote.
    ASSERT_FALSE(printed.has_value()) << "case " << i;
    EXPECT_EQ(printed.error(), (PrintError{PrintError::SplitFailed{SplitError::UnterminatedQuote}}))
        << "case " << i;
    EXPECT_EQ(abandonment_text(printed.error()), "splitted print command: UnterminatedQuote");
    // The abandonment is the caller's to report.
    ASSERT_EQ(log_.records().size(), 1u) << "case " << i;
    EXPECT_EQ(log_.records()[0].level, Level::Debug) << "case " << i;
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(PrintPdfTest, MissingProgramFailsToStart) {
  const fs::path missing = dir_.path() / "no-such-printer";
  // A name searched in PATH is covered by the spawn tests, where PATH can be set.
  const std::string commands[] = {single_quoted(missing) + " %s",
                                  single_quoted(missing) + " \"%s\" 'x'"};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    log_.clear();
    const auto printed = print(commands[i], dir_.path() / "x.pdf");
    ASSERT_FALSE(printed.has_value()) << "case " << i;
    // A program path that does not exist fails at start, carrying the OS error, here NotFound with
    // code 2.
    const auto* failed = std::get_if<PrintError::StartFailed>(&printed.error().cause);
    ASSERT_NE(failed, nullptr) << "case " << i << ": " << debug_form(printed.error());
    EXPECT_EQ(failed->error.kind(), ErrorKind::NotFound) << "case " << i;
    EXPECT_EQ(failed->error.os_code(), 2) << "case " << i;
    EXPECT_EQ(abandonment_text(printed.error()),
              "failed to start print command: " + debug_form(failed->error));
    // An OS error's debug form spells out code, kind and message, unlike the Kind(...) form of an
    // error made from a kind alone.
    EXPECT_THAT(debug_form(printed.error()),
                ::testing::StartsWith("StartFailed(Os { code: 2, kind: NotFound, message: \""));
    EXPECT_EQ(log_.records().size(), 2u) << "case " << i;
  }
}

TEST_F(PrintPdfTest, PathThatIsNotUnicodeIsNotPrinted) {
  // Only where paths are narrow strings can a name hold bytes that are not UTF-8 text.
  if constexpr (!std::is_same_v<fs::path::value_type, char>) {
    GTEST_SKIP() << "paths are UTF-16 here";
  } else {
    const fs::path pdf = dir_.path() / std::string("\xff\xfe.pdf");
    // No program runs and no error is returned; the single warning shows the check comes before
    // the command is even logged.
    EXPECT_EQ(print(recorder_command("%s"), pdf), std::nullopt);
    EXPECT_THAT(log_.records(),
                ElementsAre(CapturedRecord{Level::Warn, "viduvorori", "No filename generated!?"}));
    EXPECT_FALSE(fs::exists(out_));
  }
}

TEST(PrintError, AbandonmentTexts) {
  const IoError denied = IoError::from_kind(ErrorKind::PermissionDenied);
  EXPECT_EQ(abandonment_text(PrintError{PrintError::StartFailed{denied}}),
            "failed to start print command: Kind(PermissionDenied)");
  EXPECT_EQ(abandonment_text(PrintError{PrintError::WaitFailed{denied}}),
            "failed to wait for print command: Kind(PermissionDenied)");
  EXPECT_EQ(debug_form(PrintError{PrintError::WaitFailed{denied}}),
            "WaitFailed(Kind(PermissionDenied))");
  EXPECT_EQ(debug_form(PrintError{PrintError::SplitFailed{SplitError::UnterminatedQuote}}),
            "SplitFailed(UnterminatedQuote)");
}

// A print program that does not end (a PDF viewer, say) holds up the order at most as long as
// the wait allows, and not at all once the program is to end; it is left running.
TEST_F(PrintPdfTest, WaitEndsAtItsBoundOrWhenTheProgramIsToEnd) {
  // Makes the recorder sleep 20 s after recording its arguments, longer than either wait below.
  const testing::ScopedEnv slow("ARG_RECORDER_SLEEP_MS", "20000");
  const fs::path pdf = dir_.path() / "x.pdf";
  const auto started = std::chrono::steady_clock::now();
  const auto bounded =
      print_pdf(pdf, recorder_command("%s"), PrintWait{std::chrono::milliseconds(300), {}});
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(*bounded, (PrintRun{PrintRun::End::StillRunning, std::nullopt}));
  EXPECT_EQ(received(), Words{text_of(pdf)}) << "the program was started";
  EXPECT_EQ(log_.records().back().level, Level::Warn);
  // The 300 ms waited is shown in whole seconds, so as 0 s.
  EXPECT_NE(log_.records().back().message.find("still running after 0 s, left running"),
            std::string::npos)
      << log_.records().back().message;

  int asked = 0;
  // The end check is asked repeatedly while waiting; it says yes on its third call, long before
  // the two-minute bound, and asking stops there.
  const auto ended = print_pdf(pdf, recorder_command("%s"),
                               PrintWait{std::chrono::minutes(2), [&] { return ++asked == 3; }});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (PrintRun{PrintRun::End::EndRequested, std::nullopt}));
  EXPECT_EQ(asked, 3);
  // Neither wait sat out the recorder's sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(PrintPdfTest, QuickProgramIsWaitedForToItsEnd) {
  const testing::ScopedEnv quick("ARG_RECORDER_SLEEP_MS", "300");
  // The 300 ms sleep ends well within the 20 s bound and the end check never says yes, so the
  // finished program's status comes back.
  const auto run = print_pdf(dir_.path() / "x.pdf", recorder_command("%s"),
                             PrintWait{std::chrono::seconds(20), [] { return false; }});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, (PrintRun{PrintRun::End::Exited, ExitStatus{0, std::nullopt}}));
}

}  // namespace
}  // namespace viduvorori
