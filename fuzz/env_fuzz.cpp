// Arbitrary bytes as a .env file: each line parses to nothing, a name and a value, or the
// position where it is malformed; never a crash or a hang. Earlier lines feed the expansion
// as they do when the file is loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_file.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t characters(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The loader refuses a file that is not UTF-8 before any line is parsed.
  if (!viduvorori::is_valid_utf8(text)) return 0;

  std::map<std::string, std::string> values{{"HOME", "/home/praxis"}, {"DOLLAR", "$HOME"}};
  const viduvorori::EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = values.find(name); it != values.end()) return it->second;
    return std::nullopt;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const auto parsed = viduvorori::parse_env_line(line, lookup);
    if (!parsed) {
      check(parsed.error() <= characters(line));
      continue;
    }
    if (!*parsed) continue;
    const auto& [name, value] = **parsed;
    check(!name.empty());
    check(viduvorori::is_valid_utf8(name) && viduvorori::is_valid_utf8(value));
    values.emplace(name, value);
  }
  return 0;
}
