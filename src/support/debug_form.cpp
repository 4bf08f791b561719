#include "support/debug_form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "support/utf8.hpp"

namespace viduvorori {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

constexpr CodeRange kNotPrintable[] = {
#include "support/printable_table.inc"
};

}  // namespace

bool is_printable(char32_t code_point) {
  const auto* end = std::end(kNotPrintable);
  const auto* it =
      std::upper_bound(std::begin(kNotPrintable), end, code_point,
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
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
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
