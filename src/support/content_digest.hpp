#pragma once
// What identifies a file's content across runs of the program: its SHA-256
// (content_digest_<os>.cpp: OpenSSL's libcrypto, opened when first needed, on Linux; the system's
// CNG on Windows).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/system_error.hpp"

namespace viduvorori {

struct ContentDigest {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string hex() const;
  // The digest written by `hex` (either case); nullopt for anything else.
  static std::optional<ContentDigest> from_hex(std::string_view text);

  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
  friend auto operator<=>(const ContentDigest&, const ContentDigest&) = default;
};

// The SHA-256 of `bytes`. Fails only when the system's hash cannot be used at all (or digests
// are withheld).
std::expected<ContentDigest, IoError> digest_of(std::string_view bytes);

// The system's SHA-256 of `bytes` (content_digest_<os>.cpp), as `digest_of` gives it.
std::expected<ContentDigest, IoError> system_digest_of(std::string_view bytes);

// Makes every later `digest_of` fail with `cause`, as when the system's hash cannot be loaded;
// an empty cause gives the digests back. A seam for tests: the unit tests call it, and the
// whole-program tests' build at start when its environment asks (see
// labclient/build_constants.hpp); a practice's build never does. Call it while no other thread
// takes a digest.
void withhold_digests(std::string cause);

}  // namespace viduvorori
