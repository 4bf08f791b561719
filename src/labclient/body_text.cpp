// Texts of the request pipeline: the id in the PDF path, and a reply body decoded as text.

#include "labclient/body_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "support/utf8.hpp"

namespace viduvorori {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 with every ill-formed sequence (its longest valid prefix) replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t needed = 0;
    // These bounds apply to the first continuation byte only; every later continuation byte may be
    // 0x80-0xBF.
    std::uint8_t lower = 0x80, upper = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // A byte below 0xA0 after 0xE0 would make an overlong form.
      if (lead == 0xE0) lower = 0xA0;
      // A byte above 0x9F after 0xED would encode a surrogate: ED A0 80 fails at A0 and yields
      // three U+FFFD, one each for ED, A0 and 80.
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      // After 0xF0 and 0xF4, the bounds rule out overlong forms and code points past U+10FFFF.
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // Stray continuation bytes and 0xF5-0xFF each become one U+FFFD on their own.
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t taken = 0;
    while (taken < needed && j < bytes.size()) {
      auto next = static_cast<std::uint8_t>(bytes[j]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++taken;
    }
    if (taken == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      // One U+FFFD covers the lead and the continuations accepted before the break: E2 82 'x'
      // gives U+FFFD, then 'x'.
      append_utf8(out, kReplacement);
    }
    // The byte that broke the sequence is read again as a lead.
    i = j;
  }
  return out;
}

// windows-1252 at 0x80-0x9F; the five unassigned bytes stay C1 controls.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Other bytes map to the code point of equal value, e.g. 0xE9 to U+00E9.
char32_t windows_1252(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kWindows1252High[byte - 0x80];
  return byte;
}

// Eight bytes differ from ISO-8859-1; the rest, 0x80-0x9F included, keep their value.
char32_t iso_8859_15(std::uint8_t byte) {
  switch (byte) {
    case 0xA4:
      return 0x20AC;
    case 0xA6:
      return 0x0160;
    case 0xA8:
      return 0x0161;
    case 0xB4:
      return 0x017D;
    case 0xB8:
      return 0x017E;
    case 0xBC:
      return 0x0152;
    case 0xBD:
      return 0x0153;
    case 0xBE:
      return 0x0178;
    default:
      return byte;
  }
}

template <class Map>
std::string decode_single_byte(std::string_view bytes, Map map) {
  std::string out;
  // This is only a guess: bytes from 0x80 up grow to two or three bytes once encoded.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char byte : bytes) append_utf8(out, map(static_cast<std::uint8_t>(byte)));
  return out;
}

// The charset parameter of a content type, lower case; empty when there is none.
std::string charset_of(std::string_view content_type) {
  // The media type before the first ';' is never examined.
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::size_t end = content_type.find(';', start + 1);
    std::string_view parameter = content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii_lower(trim(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      // E.g. charset="latin1" gives latin1.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first charset parameter wins.
      return ascii_lower(trim(value));
    }
    start = end;
  }
  return {};
}

// This is an exact match, so the label must already be trimmed and in lower case.
bool is_one_of(const std::string& label, std::initializer_list<std::string_view> labels) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<std::uint8_t>(c);
    // Bytes from 0x80 up, which are negative where char is signed, fall outside every range here.
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The unsigned byte keeps the nibble indexes in 0-15: '/' (0x2F) gives %2F.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  // Labels as web browsers read them: the Latin-1 and ASCII names mean windows-1252.
  if (is_one_of(charset, {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1",
                          "iso_8859-1", "iso88591", "latin1", "l1", "cp819", "ibm819",
                          "csisolatin1", "iso-ir-100", "us-ascii", "ascii", "ansi_x3.4-1968"})) {
    // US-ASCII is read the same way, so 0xE9 decodes to é rather than U+FFFD.
    return decode_single_byte(body, windows_1252);
  }
  if (is_one_of(charset, {"iso-8859-15", "iso8859-15", "iso_8859-15", "iso885915", "latin9", "l9",
                          "latin-9", "csisolatin9"})) {
    return decode_single_byte(body, iso_8859_15);
  }
  // This is also reached for utf-8, for no charset and for any unknown label.
  return decode_utf8_lossy(body);
}

}  // namespace viduvorori
