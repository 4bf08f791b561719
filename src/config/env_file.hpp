#pragma once
// The .env file: found in the working directory or one of its parents, and loaded into the
// process environment without overriding what is already set there.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/system_error.hpp"

namespace viduvorori {

struct EnvLineParse {
  std::string line;
  std::size_t position;  // character index in the line where the parse failed
};

// `Io(..)` or `LineParse("line", position)`.
struct EnvError {
  std::variant<IoError, EnvLineParse> cause;
};
void append_debug(std::string& out, const EnvError& error);

// Value of an environment variable or an earlier line, for $NAME and ${NAME}.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses one line: nothing (empty or comment), a name and a value, or the character index
// where the line is malformed.
std::expected<std::optional<std::pair<std::string, std::string>>, std::size_t> parse_env_line(
    std::string_view line, const EnvLookup& lookup);

// The .env file that load_env_file reads: ".env" in the working directory or the nearest of
// its parents that holds one as a regular file.
std::expected<std::filesystem::path, IoError> find_env_file();

// Finds the .env file, reads it and sets every variable it names that the environment does
// not already hold with a Unicode value. Lines before a malformed one stay applied.
std::expected<void, EnvError> load_env_file();

}  // namespace viduvorori
