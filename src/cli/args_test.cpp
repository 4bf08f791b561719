/*
 * Runs parse_args on word lists as a shell would pass them. Standard output and standard error are
 * captured through googletest, so each test can check which stream the text went to. The cases
 * cover an empty command line, every option given at once, the numeric limits, rejected command
 * lines with status 2, and the help text with status 0 and its option order.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace viduvorori {
namespace {

// What one parse returned, plus everything it printed to each stream.
struct ParseResult {
  std::expected<Args, CommandLineExit> args;
  std::string out;
  std::string err;
};

ParseResult parse(std::vector<std::string> words) {
  // A full program path goes in front so the help test can check that only its last component
  // reaches the usage line.
  words.insert(words.begin(), "/usr/local/bin/viduvorori");
  std::vector<const char*> argv;
  // The pointers borrow from words, which stays alive through the parse_args call below.
  for (const auto& w : words) argv.push_back(w.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto args = parse_args(static_cast<int>(argv.size()), argv.data());
  // The captured text is collected only after the parse, so it holds everything the parse wrote.
  ParseResult result{std::move(args), ::testing::internal::GetCapturedStdout(),
                     ::testing::internal::GetCapturedStderr()};
  return result;
}

TEST(ParseArgs, NoArgumentsLeavesEverythingAbsent) {
  const auto result = parse({});
  ASSERT_TRUE(result.args.has_value());
  EXPECT_EQ(*result.args, Args{});
}

TEST(ParseArgs, EveryOptionFillsItsField) {
  // Covers the "--opt value" and "--opt=value" forms, values with spaces, backslashes and percent
  // signs, and the upper limit of --pdf-keep-seconds.
  const auto result = parse({"--monitor", "--debug", "--gdt-dir", "C:\\GDT", "--pdf-dir=./p d f",
                             "--auth-token", "tok", "--delay", "0", "--print-command", "lp -d x %s",
                             "--pdf-keep-seconds", "4294967295", "--dump-config", "--check"});
  ASSERT_TRUE(result.args.has_value()) << result.err;
  const Args& a = *result.args;
  EXPECT_TRUE(a.monitor);
  EXPECT_TRUE(a.debug);
  EXPECT_EQ(a.gdt_dir, "C:\\GDT");
  EXPECT_EQ(a.pdf_dir, "./p d f");
  EXPECT_EQ(a.auth_token, "tok");
  EXPECT_EQ(a.delay, std::optional<std::uint64_t>(0));  // a present zero, not absent
  EXPECT_EQ(a.print_command, "lp -d x %s");
  EXPECT_EQ(a.pdf_keep_seconds, std::optional<std::uint32_t>(4294967295u));
  EXPECT_TRUE(a.dump_config);
  EXPECT_TRUE(a.check);
}

TEST(ParseArgs, LargestDelayIsAccepted) {
  const auto result = parse({"--delay", "18446744073709551615"});
  ASSERT_TRUE(result.args.has_value());
  EXPECT_EQ(result.args->delay, std::optional<std::uint64_t>(18446744073709551615ull));
}

// Bad numbers, a short or undefined option, a positional word, a missing value and invalid UTF-8
// must each fail with status 2. The text must go to standard error only.
TEST(ParseArgs, RejectedCommandLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--pdf-keep-seconds", "4294967296"},
      {"--pdf-keep-seconds", "-1"},
      {"--pdf-keep-seconds=-1"},
      {"--pdf-keep-seconds", "1.5"},
      {"--delay", "-1"},
      {"--delay", "5s"},
      {"--delay", "18446744073709551616"},
      {"--delay", "0x10"},
      {"-m"},
      {"--version"},
      {"--unknown"},
      {"positional"},
      {"--gdt-dir"},
      {"--gdt-dir", "\xff\xfe"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto result = parse(cases[i]);
    ASSERT_FALSE(result.args.has_value()) << "case " << i;
    EXPECT_EQ(result.args.error().status, 2) << "case " << i;
    EXPECT_FALSE(result.err.empty()) << "case " << i;
    EXPECT_TRUE(result.out.empty()) << "case " << i;
  }
}

TEST(ParseArgs, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    const auto result = parse({flag});
    ASSERT_FALSE(result.args.has_value());
    EXPECT_EQ(result.args.error().status, 0);
    EXPECT_TRUE(result.err.empty());
    const std::string& help = result.out;
    EXPECT_NE(help.find("viduvorori [OPTIONS]"), std::string::npos) << help;
    // The directory part of argv[0] must not appear anywhere in the help.
    EXPECT_EQ(help.find("/usr/local/bin"), std::string::npos) << help;
    // The nine options in their order, with value names and help texts, then the help flag.
    const std::vector<std::string> in_order = {
        "--monitor",
        "Keep the program running and monitor for new GDT files",
        "--debug",
        "Set logging level to 'notice'",
        "--gdt-dir GDT_DIR",
        "Directory where to look for GDT files",
        "--pdf-dir PDF_DIR",
        "Directory where barcode PDFs are cached",
        "--auth-token AUTH_TOKEN",
        "Authentication token used to access the korvani server",
        "--delay DELAY",
        "Delay in seconds to wait before reading a GDT file",
        "--print-command PRINT_COMMAND",
        "Command used print barcode PDFs",
        "--pdf-keep-seconds PDF_KEEP_SECONDS",
        "Keep PDFs for this many seconds",
        "--dump-config",
        "Dump effective configuration and exit",
        "--check",
        "Check the settings, the directories, the print program and the lab service, then exit",
        "-h,--help"};
    // Each search starts after the previous match, so the pieces must appear in this exact order,
    // not merely somewhere.
    std::size_t at = 0;
    for (const auto& piece : in_order) {
      const auto found = help.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece << " in\n" << help;
      at = found + piece.size();
    }
  }
}

}  // namespace
}  // namespace viduvorori
