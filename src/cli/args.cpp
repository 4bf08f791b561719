/*
 * Turns the process arguments into an Args value with CLI11. Nine long options are declared in the
 * order the help text lists them. The two number options and the four text options carry
 * validators. After a successful parse, each field is filled only when its option was given, and
 * the number options are parsed again with the same functions their validators used. Help and
 * rejected command lines come back as a CommandLineExit whose text CLI11 has already printed.
 */
#include "cli/args.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <limits>
#include <vector>

#include "support/utf8.hpp"

namespace viduvorori {
namespace {

// Decimal digits with an optional sign, as the number options are written.
std::optional<std::int64_t> parse_signed(std::string_view text, bool allow_minus) {
  // A leading '+' is always skipped, and '-' only when allow_minus is set; the magnitude is
  // negated at the end, so its limit is the int64 maximum in both directions.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This check runs before multiplying, so value never overflows: value*10+digit fits exactly
    // when value <= (max-digit)/10 in integer division.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The unsigned counterpart of parse_signed: '+' is allowed and '-' fails as a non-digit, so "-1"
// and "0x10" both give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // For "18446744073709551616", the last step has value 1844674407370955161 and digit 6. The
    // bound (max-6)/10 is 1844674407370955160, so the text is rejected. Digit 5 gives the bound
    // 1844674407370955161, so the uint64 maximum is accepted.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the last path component reaches the usage line, so "/usr/local/bin/viduvorori" becomes
// "viduvorori". A null argv0, or a path whose filename is empty, falls back to the fixed name.
std::string program_name(const char* argv0) {
  if (argv0 == nullptr) return "viduvorori";
  const std::string name = std::filesystem::path(argv0).filename().string();
  return name.empty() ? "viduvorori" : name;
}

}  // namespace

std::expected<Args, CommandLineExit> parse_args(int argc, const char* const* argv) {
  CLI::App app;
  app.name(program_name(argc > 0 ? argv[0] : nullptr));
  // Drops the default help flag; it is added again after all other options so that it is listed
  // last.
  app.set_help_flag();
  app.option_defaults()->group("Options");

  std::string gdt_dir, pdf_dir, auth_token, delay, print_command, pdf_keep_seconds;
  auto* monitor = app.add_flag("--monitor")
                      ->description("Keep the program running and monitor for new GDT files");
  auto* debug = app.add_flag("--debug")->description("Set logging level to 'notice'");
  auto* gdt_dir_option =
      app.add_option("--gdt-dir", gdt_dir, "Directory where to look for GDT files")
          ->type_name("GDT_DIR");
  auto* pdf_dir_option =
      app.add_option("--pdf-dir", pdf_dir, "Directory where barcode PDFs are cached")
          ->type_name("PDF_DIR");
  auto* auth_token_option = app.add_option("--auth-token", auth_token,
                                           "Authentication token used to access the korvani server")
                                ->type_name("AUTH_TOKEN");
  auto* delay_option =
      app.add_option("--delay", delay, "Delay in seconds to wait before reading a GDT file")
          ->type_name("DELAY")
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                // Only decides acceptance; the number itself is parsed again when Args is filled.
                return parse_u64(value) ? "" : "invalid digit found in string: " + value;
              },
              "", "DELAY"));
  auto* print_command_option =
      app.add_option("--print-command", print_command, "Command used print barcode PDFs")
          ->type_name("PRINT_COMMAND");
  auto* keep_option =
      app.add_option("--pdf-keep-seconds", pdf_keep_seconds, "Keep PDFs for this many seconds")
          ->type_name("PDF_KEEP_SECONDS")
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                // Minus is accepted here so that a negative number gets the range message rather
                // than the digit message.
                const auto number = parse_signed(value, true);
                if (!number) return "invalid digit found in string: " + value;
                // Limiting the value to the uint32 range is what lets the cast below keep it
                // unchanged; 4294967296 and -1 both fail here.
                if (*number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) {
                  return value + " is not in 0..=4294967295";
                }
                return "";
              },
              "", "PDF_KEEP_SECONDS"));
  auto* dump_config =
      app.add_flag("--dump-config")->description("Dump effective configuration and exit");
  auto* check = app.add_flag("--check")->description(
      "Check the settings, the directories, the print program and the lab service, then exit");
  app.set_help_flag("-h,--help", "Print help");

  // Non-UTF-8 bytes in a directory, the token or the command make the parse fail with status 2.
  for (CLI::Option* text_option :
       {gdt_dir_option, pdf_dir_option, auth_token_option, print_command_option}) {
    text_option->check(CLI::Validator(
        [](std::string& value) -> std::string {
          return is_valid_utf8(value) ? "" : "invalid UTF-8 was detected in the value";
        },
        "", "UTF-8"));
  }

  std::vector<std::string> arguments;
  // CLI11's vector overload expects the arguments in reverse order, so argv is copied from last to
  // first, leaving out argv[0].
  for (int i = argc - 1; i >= 1; --i) arguments.emplace_back(argv[i]);
  try {
    app.parse(arguments);
  } catch (const CLI::CallForHelp& help) {
    app.exit(help, std::cout, std::cerr);
    return std::unexpected(CommandLineExit{0});
  } catch (const CLI::ParseError& error) {
    app.exit(error, std::cout, std::cerr);
    return std::unexpected(CommandLineExit{2});
  }

  Args args;
  // A flag or option counts as given when it appeared at least once; count() tells an explicit
  // "--delay 0" from an absent option.
  args.monitor = monitor->count() > 0;
  args.debug = debug->count() > 0;
  if (gdt_dir_option->count() > 0) args.gdt_dir = gdt_dir;
  if (pdf_dir_option->count() > 0) args.pdf_dir = pdf_dir;
  if (auth_token_option->count() > 0) args.auth_token = auth_token;
  if (delay_option->count() > 0) args.delay = parse_u64(delay);
  if (print_command_option->count() > 0) args.print_command = print_command;
  if (keep_option->count() > 0) {
    // Dereferencing is sound because the validator accepted this same text and kept it within
    // 0..4294967295.
    args.pdf_keep_seconds = static_cast<std::uint32_t>(*parse_signed(pdf_keep_seconds, true));
  }
  args.dump_config = dump_config->count() > 0;
  args.check = check->count() > 0;
  return args;
}

}  // namespace viduvorori
