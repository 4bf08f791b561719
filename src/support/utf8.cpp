/*
 * Decodes one strict UTF-8 sequence at a time, and is_valid_utf8 walks a whole text with that
 * decoder until a sequence fails. Also lowers ASCII letters in a string and trims chosen blank
 * bytes from both ends.
 */
#include "support/utf8.hpp"

#include <algorithm>

namespace viduvorori {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and bytes from F5 upward would
  // start values past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut short at the end of the text is invalid.
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // For example, E0 9F BF builds 0x1F and then (0x1F << 6) | 0x3F = 0x7FF, which is below 0x800,
  // so it is an overlong form and is rejected.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text).second;
    // A length of 0 also covers an embedded NUL, which decodes as length 1, so the loop always
    // moves forward.
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return ascii_lower(c); });
  return lower;
}

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // When find_first_not_of finds a byte, find_last_not_of does too, so this length is at least 1.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace viduvorori
