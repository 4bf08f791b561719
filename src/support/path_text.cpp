/*
 * Converts paths to UTF-8 text, both as an optional plain string and as a quoted debug form.
 */
#include "support/path_text.hpp"

#include "support/debug_form.hpp"
#include "support/utf8.hpp"

namespace viduvorori {

// nullopt whenever path_bytes yields bytes that are not valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  std::string bytes = path_bytes(path);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The debug form of the path's bytes as a string, so invalid bytes come out as \xHH.
void append_debug(std::string& out, const std::filesystem::path& path) {
  append_debug(out, std::string_view(path_bytes(path)));
}

}  // namespace viduvorori
