#include "support/wide_text_windows.hpp"

#include <cstdint>

#include "support/utf8.hpp"

namespace viduvorori {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // + the byte, for bytes 0x80..0xFF

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at `text[at]`: its code point and length, or length 0 when the
// bytes there are not a well-formed sequence. A surrogate (ED A0..BF xx) is accepted here:
// it is how a lone surrogate of the system comes back from from_wide.
std::size_t decode(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF) return 0;
  // The escapes' own range, written out, stays bytes: from_wide would give one byte back.
  if (code_point >= kEscapeBase + 0x80 && code_point <= kEscapeBase + 0xFF) return 0;
  return length;
}

}  // namespace

std::wstring to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = decode(text, at, code_point);
    if (length == 0) {
      out += static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (code_point >> 10));
      out += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code_point);
    }
    at += length;
  }
  return out;
}

std::string from_wide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<std::uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t next = static_cast<std::uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
      out += static_cast<char>(unit - kEscapeBase);
    } else {
      append_utf8(out, unit);  // a lone surrogate in the generalised form
    }
  }
  return out;
}

}  // namespace viduvorori
