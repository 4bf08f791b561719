#include "labclient/reply_body.hpp"

#include <algorithm>
#include <limits>

namespace viduvorori {
namespace {

bool is_error_status(std::uint16_t status) { return status >= 400 && status <= 599; }

}  // namespace

HttpError body_too_large(std::size_t max_bytes) {
  return HttpError{HttpErrorKind::TooLarge, "BodyTooLarge",
                   "the reply body is longer than " + std::to_string(max_bytes) + " bytes"};
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    length = length * 10 + digit;
  }
  return length;
}

bool announced_too_large(std::uint64_t length, std::uint16_t status, const HttpBodyLimits& limits) {
  return !is_error_status(status) && length > limits.max_bytes;
}

BodyIntake take_body_bytes(std::string& body, std::string_view data, std::uint16_t status,
                           const HttpBodyLimits& limits) {
  const std::size_t limit = is_error_status(status) ? limits.max_error_bytes : limits.max_bytes;
  const std::size_t room = limit - std::min(limit, body.size());
  if (data.size() <= room) {
    body.append(data);
    return BodyIntake::Taken;
  }
  if (!is_error_status(status)) return BodyIntake::TooLarge;
  body.append(data.substr(0, room));
  return BodyIntake::Cut;
}

}  // namespace viduvorori
