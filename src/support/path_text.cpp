#include "support/path_text.hpp"

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

std::string native_bytes(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::optional<std::string> path_text(const std::filesystem::path& path) {
  std::string bytes = native_bytes(path);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::filesystem::path path_from_text(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void append_debug(std::string& out, const std::filesystem::path& path) {
  append_debug(out, std::string_view(native_bytes(path)));
}

}  // namespace viduvorori
