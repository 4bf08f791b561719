/*
 * Turns digests to and from hexadecimal text and passes each digest request either to a stored
 * failure or to the platform's system_digest_of. The one shared state is a process-wide cause
 * string: withhold_digests writes it and digest_of reads it, and while it is not empty every
 * digest fails with it.
 */
#include "support/content_digest.hpp"

#include <utility>

namespace viduvorori {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Why digests are withheld; empty while they are not.
std::string& withheld_cause() {
  // A function-local static, so the string is built on first use and no order of static
  // initialisation across files matters.
  static std::string cause;
  return cause;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ContentDigest::hex() const {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first: byte 0x3c writes '3' and then 'c'.
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

std::optional<ContentDigest> ContentDigest::from_hex(std::string_view text) {
  ContentDigest digest;
  // The text must be exactly two digits per byte, 64 for the 32 bytes, so a shorter or longer text
  // is rejected before any digit is read.
  if (text.size() != digest.bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, 'a' then 'F' gives 10 * 16 + 15 = 175.
    digest.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

std::expected<ContentDigest, IoError> digest_of(std::string_view bytes) {
  if (!withheld_cause().empty()) {
    return std::unexpected(IoError::with_message(ErrorKind::Other, withheld_cause()));
  }
  return system_digest_of(bytes);
}

void withhold_digests(std::string cause) { withheld_cause() = std::move(cause); }

}  // namespace viduvorori
