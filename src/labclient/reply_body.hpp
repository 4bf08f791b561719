#pragma once
// A reply's body within the request's limits (`HttpBodyLimits`), for the HTTP clients: the same
// accounting whichever library reads the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "labclient/http_client.hpp"

namespace viduvorori {

// `HttpError { kind: TooLarge, code: BodyTooLarge, message: "the reply body is longer than N
// bytes" }`.
HttpError body_too_large(std::size_t max_bytes);

// A content-length value: decimal digits only, else nullopt; a number past 64 bits as the
// largest one.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Whether a reply of `status` whose head announces a body of `length` bytes is too large to be
// read at all.
bool announced_too_large(std::uint64_t length, std::uint16_t status, const HttpBodyLimits& limits);

enum class BodyIntake {
  Taken,     // all of it was appended; the body may go on
  Cut,       // an error reply's body is full: the part that fits was appended, read no further
  TooLarge,  // nothing was appended: the body would be longer than allowed
};

// Appends bytes that arrived to the body of a reply of `status`, within the limits.
BodyIntake take_body_bytes(std::string& body, std::string_view data, std::uint16_t status,
                           const HttpBodyLimits& limits);

}  // namespace viduvorori
