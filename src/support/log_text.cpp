/*
 * Walks the text one UTF-8 sequence at a time. Printable code points are copied byte for byte,
 * controls and separators are replaced by escapes, and each byte that starts no valid sequence is
 * written as \xHH.
 */
#include "support/log_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "support/utf8.hpp"

namespace viduvorori {
namespace {

// C0 controls, DEL and the C1 range, plus the line and paragraph separators.
bool escaped(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string log_text(std::string_view text) {
  std::string out;
  // Escapes only lengthen the text, so the input size is a lower bound.
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [code, length] = decode_utf8(text);
    // No valid sequence at the front: only that one byte is escaped, and decoding resumes at the
    // next byte, so "bad\xff" gives "bad\xFF".
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (!escaped(code)) {
      out.append(text.substr(0, length));
    } else if (code == U'\n') {
      out += "\\n";
    } else if (code == U'\r') {
      out += "\\r";
    } else if (code == U'\t') {
      out += "\\t";
    } else if (code == U'\0') {
      out += "\\0";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace viduvorori
