/*
 * Decides printability by looking up a code point in a sorted table of unprintable ranges, and
 * writes UTF-8 text with escapes in two styles that share one escaping loop. The quoted debug form
 * escapes quotes, backslashes and every unprintable character. log_text leaves quotes and
 * backslashes as they are and escapes only C0 and C1 controls, DEL and U+2028 and U+2029. Both
 * write each invalid byte as \xHH.
 */
#include "support/debug_form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "support/log_text.hpp"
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
  // A code point below the first range's start lies outside every range.
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  // If the table held {0,31} and {127,159}, then 65 stops after {0,31}, and 65 > 31 makes it
  // printable, while 130 stops after {127,159}, and 130 <= 159 makes it not printable.
  return code_point > it->last;
}

namespace {

// Appends `text` with each character that `escape` picks written as an escape (`\"`, `\\`,
// `\n`, `\r`, `\t`, `\0`, else `\u{hex}`) and each byte that is not UTF-8 as `\xHH`.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  while (!text.empty()) {
    const auto [code, length] = decode_utf8(text);
    // A zero length marks a byte that starts no valid sequence; only that byte is consumed, so
    // decoding picks up again at the next one.
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (!escape(code)) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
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
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    }
    text.remove_prefix(length);
  }
}

}  // namespace

void append_debug(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, [](char32_t code) {
    return code == U'"' || code == U'\\' || !is_printable(code);
  });
  out += '"';
}

std::string log_text(std::string_view text) {
  std::string out;
  // Escaping can only lengthen the text, so the input size is a lower bound for the output.
  out.reserve(text.size());
  append_escaped(out, text, [](char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
  });
  return out;
}

}  // namespace viduvorori
