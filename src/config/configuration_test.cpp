/*
 * Tests setting resolution against the real process environment and the process-wide configuration
 * holder. Before and after each test, ResolveTest clears every variable in its list, and before
 * each test it sets the three required ones. Each test therefore starts from the same environment
 * and changes only what it checks. The tests cover defaults, command-line precedence, numbers read
 * from variables, the order in which problems are reported, the full problem list, fallback for
 * non-UTF-8 optional variables, and the record dump_configuration writes.
 */
#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

// MONITOR, DEBUG and DUMP_CONFIG are cleared as well, because one test sets MONITOR to show that
// the switches ignore the environment.
const char* const kVariables[] = {"GDT_DIR", "PDF_DIR",       "AUTH_TOKEN",
                                  "DELAY",   "PRINT_COMMAND", "PDF_KEEP_SECONDS",
                                  "MONITOR", "DEBUG",         "DUMP_CONFIG"};

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unset_env_var(name);
    set_env_var("GDT_DIR", "/gdt");
    set_env_var("AUTH_TOKEN", "secret-token");
    set_env_var("PRINT_COMMAND", "lp %s");
  }
  void TearDown() override {
    for (const char* name : kVariables) unset_env_var(name);
  }
};

TEST_F(ResolveTest, DefaultsWhenOnlyTheRequiredAreGiven) {
  // Only the three required variables are set, so every other setting must take its default.
  const auto configuration = resolve_configuration(Args{});
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->gdt_dir, "/gdt");
  EXPECT_EQ(configuration->pdf_dir, "./pdf");
  EXPECT_EQ(configuration->auth_token, "secret-token");
  EXPECT_EQ(configuration->delay, std::nullopt);
  EXPECT_EQ(configuration->print_command, "lp %s");
  EXPECT_EQ(configuration->pdf_keep_seconds, 86400);
  EXPECT_FALSE(configuration->monitor || configuration->debug || configuration->dump_config);
}

TEST_F(ResolveTest, CommandLineWinsOverEnvironment) {
  set_env_var("PDF_DIR", "/env/pdf");
  set_env_var("DELAY", "7");
  set_env_var("PDF_KEEP_SECONDS", "10");
  set_env_var("MONITOR", "true");  // switches come from the command line only
  Args args;
  args.gdt_dir = "/cli/gdt";
  // An empty command-line value still has to win over the variable.
  args.pdf_dir = "";
  args.delay = 0;
  args.pdf_keep_seconds = 4294967295u;
  args.debug = true;
  const auto configuration = resolve_configuration(args);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->gdt_dir, "/cli/gdt");
  EXPECT_EQ(configuration->pdf_dir, "");
  EXPECT_EQ(configuration->delay, std::optional<std::uint64_t>(0));
  EXPECT_EQ(configuration->pdf_keep_seconds, 4294967295);
  EXPECT_TRUE(configuration->debug);
  EXPECT_FALSE(configuration->monitor);
}

TEST_F(ResolveTest, NumbersFromTheEnvironment) {
  struct Case {
    const char* delay;
    std::optional<std::uint64_t> expected_delay;
    const char* keep;
    std::optional<std::int64_t> expected_keep;  // nullopt: fatal
    const char* fatal;
  };
  // Each row sets both variables. A bad DELAY is dropped quietly, but a bad PDF_KEEP_SECONDS fails
  // the whole resolution with the row's message. So the delay is checked only in rows that
  // succeed.
  const Case cases[] = {
      {"5", 5, "+3600", 3600, ""},
      {"+0", 0, "0", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, "4294967295", 4294967295, ""},
      {"18446744073709551616", std::nullopt, "4294967296", std::nullopt,
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: PosOverflow }"},
      {"5s", std::nullopt, "1.5", std::nullopt,
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }"},
      {"-1", std::nullopt, "-1", std::nullopt,
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }"},
      {"", std::nullopt, "", std::nullopt,
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: Empty }"},
      {"+", std::nullopt, "+", std::nullopt,
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }"},
      {" 5", std::nullopt, " 5", std::nullopt,
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    set_env_var("DELAY", cases[i].delay);
    set_env_var("PDF_KEEP_SECONDS", cases[i].keep);
    const auto configuration = resolve_configuration(Args{});
    if (cases[i].expected_keep) {
      ASSERT_TRUE(configuration.has_value()) << "case " << i;
      EXPECT_EQ(configuration->delay, cases[i].expected_delay) << "case " << i;
      EXPECT_EQ(configuration->pdf_keep_seconds, *cases[i].expected_keep) << "case " << i;
    } else {
      ASSERT_FALSE(configuration.has_value()) << "case " << i;
      EXPECT_EQ(configuration.error().message, cases[i].fatal) << "case " << i;
    }
  }
}

// Fixes one problem at a time to show that the reported problem is always the first in resolution
// order. PDF_KEEP_SECONDS stays invalid throughout and is reported only once all three required
// settings are given.
TEST_F(ResolveTest, MissingSettingsAreFatalInTableOrder) {
  unset_env_var("GDT_DIR");
  unset_env_var("AUTH_TOKEN");
  unset_env_var("PRINT_COMMAND");
  set_env_var("PDF_KEEP_SECONDS", "x");
  Args args;
  EXPECT_EQ(resolve_configuration(args).error().message, "GDT_DIR variable: NotPresent");
  args.gdt_dir = "/gdt";
  EXPECT_EQ(resolve_configuration(args).error().message, "AUTH_TOKEN variable: NotPresent");
  // A non-UTF-8 value is reported with its bytes escaped.
  set_env_var("AUTH_TOKEN", "\xff");
  EXPECT_EQ(resolve_configuration(args).error().message,
            "AUTH_TOKEN variable: NotUnicode(\"\\xFF\")");
  args.auth_token = "t";
  EXPECT_EQ(resolve_configuration(args).error().message, "PRINT_COMMAND variable: NotPresent");
  set_env_var("PRINT_COMMAND", "");  // an empty value is given
  EXPECT_EQ(resolve_configuration(args).error().message,
            "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }");
}

TEST_F(ResolveTest, EveryProblemIsNamedWhileTheRestResolves) {
  unset_env_var("GDT_DIR");
  unset_env_var("PRINT_COMMAND");
  set_env_var("AUTH_TOKEN", "\xff");
  set_env_var("PDF_KEEP_SECONDS", "x");
  set_env_var("PDF_DIR", "/pdf");
  // With every required setting broken, all four problems appear in order, while PDF_DIR still
  // resolves.
  const SettingsResolution all_wrong = resolve_settings(Args{});
  std::vector<std::pair<std::string, std::string>> problems;
  for (const auto& problem : all_wrong.problems) {
    problems.emplace_back(problem.setting, problem.error.message);
  }
  EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{
                          {"GDT_DIR", "GDT_DIR variable: NotPresent"},
                          {"AUTH_TOKEN", "AUTH_TOKEN variable: NotUnicode(\"\\xFF\")"},
                          {"PRINT_COMMAND", "PRINT_COMMAND variable: NotPresent"},
                          {"PDF_KEEP_SECONDS",
                           "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }"}}));
  EXPECT_EQ(all_wrong.configuration.pdf_dir, "/pdf");

  // Two missing of three: both named, the third resolved.
  unset_env_var("PDF_KEEP_SECONDS");
  Args args;
  args.auth_token = "t";
  // PDF_KEEP_SECONDS was unset above, so it falls back to 86400, and only the two missing required
  // settings remain.
  const SettingsResolution two_missing = resolve_settings(args);
  ASSERT_EQ(two_missing.problems.size(), 2u);
  EXPECT_EQ(two_missing.problems[0].setting, "GDT_DIR");
  EXPECT_EQ(two_missing.problems[1].setting, "PRINT_COMMAND");
  EXPECT_EQ(two_missing.configuration.auth_token, "t");
  args.gdt_dir = "/g";
  args.print_command = "p";
  EXPECT_TRUE(resolve_settings(args).problems.empty());
}

// Invalid optional variables fall back to their defaults instead of failing the resolution.
TEST_F(ResolveTest, InvalidUnicodeOptionalVariableCountsAsNotGiven) {
  set_env_var("PDF_DIR", "\xff");
  set_env_var("DELAY", "\xff");
  const auto configuration = resolve_configuration(Args{});
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->pdf_dir, "./pdf");
  EXPECT_EQ(configuration->delay, std::nullopt);
}

TEST(ConfigurationDump, OneInfoRecordWithoutTheToken) {
  // The strings hold a backslash, quotes and a tab, so the record shows how each one is escaped.
  EffectiveConfiguration configuration;
  configuration.gdt_dir = "C:\\GDT \"x\"";
  configuration.pdf_dir = "./pdf";
  configuration.auth_token = "very-secret-token";
  configuration.print_command = "lp\t%s";
  // Fills the process-wide holder, which any later read in the same process will see.
  set_configuration(configuration);
  EXPECT_EQ(current_configuration(), configuration);

  // Captures records at Info level and above while dump_configuration runs.
  testing::LogCapture capture(LevelFilter::Info);
  dump_configuration();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "viduvorori");
  // Fields appear in struct order, strings escaped, the token replaced by its placeholder and the
  // empty delay written as None.
  EXPECT_EQ(
      records[0].message,
      "EffectiveConfiguration { monitor: false, debug: false, gdt_dir: \"C:\\\\GDT \\\"x\\\"\", "
      "pdf_dir: \"./pdf\", auth_token: \"<hidden>\", delay: None, print_command: "
      "\"lp\\t%s\", pdf_keep_seconds: 86400, dump_config: false }");

  // A second token and a present delay check the placeholder once more and the Some form of a
  // delay.
  configuration.auth_token = "x";
  configuration.delay = 5;
  set_configuration(configuration);
  // The placeholder does not depend on the token.
  EXPECT_NE(debug_form(configuration).find("auth_token: \"<hidden>\", delay: Some(5)"),
            std::string::npos);
}

}  // namespace
}  // namespace viduvorori
