// The library-independent parts of the HTTP client.

#include "labclient/http_client.hpp"

#include "support/debug_form.hpp"

namespace viduvorori {

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Init:
      return "Init";
    case HttpErrorKind::InvalidUrl:
      return "InvalidUrl";
    case HttpErrorKind::InvalidHeader:
      return "InvalidHeader";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::TooManyRedirects:
      return "TooManyRedirects";
    case HttpErrorKind::TooLarge:
      return "TooLarge";
    case HttpErrorKind::Transfer:
      return "Transfer";
  }
  // This line is reached only for a value outside the enumerators, which then reads as Transfer.
  return "Transfer";
}

// Kind and code are written as raw fields and the message through field; request_sent is left out.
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
      // Tab is the one control byte allowed; bytes from 0x80 up pass, so UTF-8 values are
      // accepted.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        // The check returns on the first offending header, and the message carries that header's
        // name only, so the value is never echoed.
        return std::unexpected(
            HttpError{HttpErrorKind::InvalidHeader, "InvalidHeaderValue",
                      "the value of header \"" + header.name + "\" holds a control character"});
      }
    }
  }
  return {};
}

}  // namespace viduvorori
