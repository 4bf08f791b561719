#pragma once
// UTF-8 and ASCII text: encoding a code point, decoding and checking UTF-8, and the ASCII
// case and blanks of protocol texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace viduvorori {

// The UTF-8 bytes of one code point.
struct Utf8Bytes {
  std::array<char, 4> bytes{};
  std::uint8_t size = 0;

  constexpr std::string_view view() const { return std::string_view(bytes.data(), size); }
};

// Encodes `code_point` (at most U+10FFFF). A surrogate is encoded like any other code point
// (the generalised form, which is not valid UTF-8): a lone surrogate of the system keeps a
// written form that way.
constexpr Utf8Bytes encode_utf8(char32_t code_point) {
  Utf8Bytes out;
  const auto byte = [](char32_t value) { return static_cast<char>(value); };
  if (code_point < 0x80) {
    out.bytes = {byte(code_point)};
    out.size = 1;
  } else if (code_point < 0x800) {
    out.bytes = {byte(0xC0 | (code_point >> 6)), byte(0x80 | (code_point & 0x3F))};
    out.size = 2;
  } else if (code_point < 0x10000) {
    out.bytes = {byte(0xE0 | (code_point >> 12)), byte(0x80 | ((code_point >> 6) & 0x3F)),
                 byte(0x80 | (code_point & 0x3F))};
    out.size = 3;
  } else {
    out.bytes = {byte(0xF0 | (code_point >> 18)), byte(0x80 | ((code_point >> 12) & 0x3F)),
                 byte(0x80 | ((code_point >> 6) & 0x3F)), byte(0x80 | (code_point & 0x3F))};
    out.size = 4;
  }
  return out;
}

// Appends the UTF-8 bytes of `code_point` (see encode_utf8).
inline void append_utf8(std::string& out, char32_t code_point) {
  out += encode_utf8(code_point).view();
}

// Decodes the well-formed UTF-8 sequence at the front of `text`: its code point and its
// length in bytes, or a length of 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and code points past U+10FFFF included) or `text` is empty.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `c` in lower case when it is one of the ASCII letters A-Z; every other byte as it is,
// whatever the locale.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with the ASCII letters A-Z in lower case (see the above).
std::string ascii_lower(std::string_view text);

// `text` without the bytes of `blanks` at its start and end: blanks and tabs unless told.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

}  // namespace viduvorori
