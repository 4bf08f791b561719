#include "support/debug_form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace viduvorori {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

constexpr CodeRange kNotPrintable[] = {
#include "support/printable_table.inc"
};

// Decodes one UTF-8 sequence at the front of `text`; returns the code point and its
// length in bytes, or a length of 0 when the bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text).second;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool is_printable(char32_t code_point) {
  const auto* end = std::end(kNotPrintable);
  const auto* it = std::upper_bound(
      std::begin(kNotPrintable), end, code_point,
      [](char32_t value, const CodeRange& range) { return value < range.first; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return code_point > it->last;
}

void append_debug(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto [code, length] = decode_utf8(text);
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (code) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(code)) {
          out.append(text.substr(0, length));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

}  // namespace viduvorori
