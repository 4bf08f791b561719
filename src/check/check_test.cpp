/*
 * Tests the line building, and the check's real effects on temporary directories, a program path
 * and a loopback port. Table-driven cases print their index on failure, so the broken row can be
 * found. The directory tests compare the listing before and after a check to show that the probes
 * leave nothing behind.
 */
#include "check/check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/path_text.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

bool ends_in_gdt(const std::filesystem::path& path) { return path.extension() == ".gdt"; }

// Sorted, so listings compare equal whatever order the directory returns them in.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only a Fail line makes the report fail, and each verdict is padded: "ok" is followed by three
// spaces.
TEST(CheckReport, LinesAndVerdict) {
  CheckReport report;
  report.lines = {{Verdict::Ok, ".env", "\"/w/.env\""}, {Verdict::Warn, "tray", "none"}};
  EXPECT_FALSE(report.failed());
  report.lines.push_back({Verdict::Fail, "lab service", "down"});
  EXPECT_TRUE(report.failed());
  EXPECT_EQ(report.text(), "ok   .env: \"/w/.env\"\nwarn tray: none\nFAIL lab service: down\n");
}

// The token's value appears nowhere in the expected lines, and PDF_KEEP_SECONDS, not a required
// setting, follows the required three as a FAIL line of its own.
TEST(CheckSettings, EveryProblemIsOneLineAndTheTokenIsNeverShown) {
  SettingsResolution settings;
  settings.configuration.gdt_dir = "/gdt";
  settings.configuration.auth_token = "very-secret";
  settings.problems = {
      {"PRINT_COMMAND", FatalError{"PRINT_COMMAND variable: NotPresent"}},
      {"PDF_KEEP_SECONDS", FatalError{"numberic PDF_KEEP_SECONDS: ParseIntError { kind: Empty }"}}};
  const std::vector<CheckLine> expected = {
      {Verdict::Ok, "GDT_DIR", "\"/gdt\""},
      {Verdict::Ok, "AUTH_TOKEN", "set (not shown)"},
      {Verdict::Fail, "PRINT_COMMAND", "PRINT_COMMAND variable: NotPresent"},
      {Verdict::Fail, "PDF_KEEP_SECONDS",
       "numberic PDF_KEEP_SECONDS: ParseIntError { kind: Empty }"}};
  EXPECT_EQ(check_settings(settings), expected);
}

class DirectoryCheck : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// ends_in_gdt does not count notes.txt, so the detail says 2; the unchanged listing shows that the
// probe was deleted.
TEST_F(DirectoryCheck, GdtDirectoryCountsFilesTouchesNoneAndLeavesNoProbe) {
  write_file(dir_.path() / "a.gdt", "x");
  write_file(dir_.path() / "b.gdt", "y");
  write_file(dir_.path() / "notes.txt", "z");
  const auto before = names_in(dir_.path());
  const CheckLine line = check_gdt_dir(dir_.path(), ends_in_gdt);
  EXPECT_EQ(line.verdict, Verdict::Ok) << line.detail;
  EXPECT_NE(line.detail.find("2 GDT files waiting"), std::string::npos) << line.detail;
  EXPECT_EQ(names_in(dir_.path()), before);
}

TEST_F(DirectoryCheck, UnusableDirectoriesFail) {
  write_file(dir_.path() / "plain", "");
  struct Case {
    std::filesystem::path gdt_dir;
    std::filesystem::path pdf_dir;
    std::string_view said;
  };
  // In the first case the GDT path is absent and the PDF path lies beneath a regular file, so
  // making it fails with NotADirectory. In the second both name the regular file, which is
  // rejected as not a directory.
  const Case cases[] = {
      {dir_.path() / "missing", dir_.path() / "plain" / "pdf", "NotADirectory"},
      {dir_.path() / "plain", dir_.path() / "plain", "is not a directory"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CheckLine gdt = check_gdt_dir(cases[i].gdt_dir, ends_in_gdt);
    EXPECT_EQ(gdt.verdict, Verdict::Fail) << i;
    const CheckLine pdf = check_pdf_dir(cases[i].pdf_dir);
    EXPECT_EQ(pdf.verdict, Verdict::Fail) << i;
    EXPECT_NE(pdf.detail.find(cases[i].said), std::string::npos) << i << ": " << pdf.detail;
  }
  // A missing GDT directory fails at the status lookup, whose error names NotFound.
  EXPECT_NE(check_gdt_dir(dir_.path() / "missing", ends_in_gdt).detail.find("NotFound"),
            std::string::npos);
}

TEST_F(DirectoryCheck, MissingPdfDirectoryIsMadeAsTheFirstOrderWould) {
  const auto pdf = dir_.path() / "labels" / "pdf";
  const CheckLine line = check_pdf_dir(pdf);
  EXPECT_EQ(line.verdict, Verdict::Ok) << line.detail;  // its owner's alone
  EXPECT_NE(line.detail.find("made now"), std::string::npos) << line.detail;
  EXPECT_TRUE(std::filesystem::is_directory(pdf));
  // An empty new directory shows that the probe file was removed.
  EXPECT_TRUE(names_in(pdf).empty());
}

TEST(CheckPrintCommand, SplitsAndLooksUpLikeThePrint) {
  const std::string recorder = ARG_RECORDER_PATH;
  struct Case {
    std::string command;
    Verdict verdict;
    std::string said;
  };
  // The rows cover a program with %s (ok), without %s (warn), an unknown program, an unclosed
  // quote and a command that is only a comment.
  const Case cases[] = {
      {"'" + recorder + "' -o x %s", Verdict::Ok, debug_form(recorder) + " is "},
      {"\"" + recorder + "\" -o x", Verdict::Warn, "holds no %s"},
      {"viduvorori-no-such-program-anywhere %s", Verdict::Fail, "kind: NotFound"},
      {"'" + recorder + " %s", Verdict::Fail, "UnterminatedQuote"},
      {"  # only a comment", Verdict::Fail, "holds no words"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The PDF directory here only shapes the example label path; nothing is written there.
    const CheckLine line = check_print_command(cases[i].command, "pdf");
    EXPECT_EQ(line.verdict, cases[i].verdict) << i << ": " << line.detail;
    EXPECT_NE(line.detail.find(cases[i].said), std::string::npos) << i << ": " << line.detail;
  }
}

TEST(CheckLabService, AClientThatCannotBeMadeOrAServiceNotThereFails) {
  // A factory that fails gives FAIL before any request is sent.
  const CheckLine unmade = check_lab_service("t", [] {
    return std::expected<LabClientConfiguration, HttpError>(
        std::unexpected(HttpError{HttpErrorKind::Transfer, "X", "no TLS"}));
  });
  EXPECT_EQ(unmade.verdict, Verdict::Fail);
  EXPECT_NE(unmade.detail.find("cannot be made"), std::string::npos) << unmade.detail;

  // Nobody listens on port 1 of the loopback.
  const CheckLine refused = check_lab_service("t", [] {
    auto client = LabClientConfiguration::create_default();
    if (client) client->base_url = "https://localhost:1/v1";
    return client;
  });
  EXPECT_EQ(refused.verdict, Verdict::Fail);
  EXPECT_NE(refused.detail.find("https://localhost:1/v1 not reached: Http("), std::string::npos)
      << refused.detail;
}

TEST(CheckTrayHost, WhatTheDesktopOffers) {
  struct Case {
    TrayHostFinding finding;
    std::string_view desktop;
    Verdict verdict;
    std::string_view said;
    bool names_extension;
  };
  // The last row sets every host flag true, so its FAIL can come only from the module error's
  // precedence; the "ubuntu:GNOME" row tests the case-insensitive GNOME match.
  const Case cases[] = {
      {{"", true, true, false}, "GNOME", Verdict::Ok, "StatusNotifierWatcher", false},
      {{"", true, false, true}, "XFCE", Verdict::Ok, "XEmbed", false},
      {{"", true, false, false}, "XFCE", Verdict::Warn, "will not be seen", false},
      {{"", true, false, false}, "ubuntu:GNOME", Verdict::Warn, "will not be seen", true},
      {{"", false, false, false}, "", Verdict::Fail, "no display", false},
      {{"cannot open viduvorori-tray.so", true, true, true}, "", Verdict::Fail, "module", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CheckLine line = check_tray_host(cases[i].finding, cases[i].desktop);
    EXPECT_EQ(line.verdict, cases[i].verdict) << i;
    EXPECT_NE(line.detail.find(cases[i].said), std::string::npos) << i << ": " << line.detail;
    EXPECT_EQ(line.detail.find("AppIndicator extension") != std::string::npos,
              cases[i].names_extension)
        << i;
  }
}

}  // namespace
}  // namespace viduvorori
