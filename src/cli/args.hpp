#pragma once
// The command line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace viduvorori {

struct Args {
  bool monitor = false;
  bool debug = false;
  std::optional<std::string> gdt_dir;
  std::optional<std::string> pdf_dir;
  std::optional<std::string> auth_token;
  std::optional<std::uint64_t> delay;
  std::optional<std::string> print_command;
  std::optional<std::uint32_t> pdf_keep_seconds;
  bool dump_config = false;
  bool check = false;

  friend bool operator==(const Args&, const Args&) = default;
};

// The parse ended the run: help was shown (status 0) or the command line was rejected
// (status 2). The text has already been written to standard output or standard error.
struct CommandLineExit {
  int status;
};

// Parses the process's arguments (argv[0] names the program in the usage line).
std::expected<Args, CommandLineExit> parse_args(int argc, const char* const* argv);

}  // namespace viduvorori
