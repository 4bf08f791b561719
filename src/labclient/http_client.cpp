// The library-independent parts of the HTTP client.

#include "labclient/http_client.hpp"

#include <algorithm>
#include <limits>

#include "support/debug_form.hpp"

namespace viduvorori {

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Init: return "Init";
    case HttpErrorKind::InvalidUrl: return "InvalidUrl";
    case HttpErrorKind::InvalidHeader: return "InvalidHeader";
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Tls: return "Tls";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::TooManyRedirects: return "TooManyRedirects";
    case HttpErrorKind::TooLarge: return "TooLarge";
    case HttpErrorKind::Transfer: return "Transfer";
  }
  return "Transfer";
}

void append_debug(std::string& out, const HttpError& error) {
  DebugRecord(out, "HttpError")
      .raw_field("kind", kind_name(error.kind))
      .raw_field("code", error.code)
      .field("message", error.message)
      .finish();
}

std::expected<void, HttpError> check_header_values(const std::vector<HttpHeader>& headers) {
  for (const auto& header : headers) {
    for (char c : header.value) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        return std::unexpected(HttpError{HttpErrorKind::InvalidHeader, "InvalidHeaderValue",
                                         "the value of header \"" + header.name +
                                             "\" holds a control character"});
      }
    }
  }
  return {};
}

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
