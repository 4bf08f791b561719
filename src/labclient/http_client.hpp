#pragma once
// The HTTP client behind the lab client: one synchronous request at a time, TLS, timeouts,
// redirects and the environment's proxies. One implementation per platform library, chosen by
// CMake: http_client_curl.cpp (libcurl, in a module of its own on Linux, see
// http_client_module.hpp) and http_client_windows.cpp (WinHTTP); nothing here names either.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viduvorori {

// What went wrong in the HTTP client, independent of the library.
enum class HttpErrorKind {
  Init,              // the client could not be created
  InvalidUrl,        // the request URL does not parse
  InvalidHeader,     // a header value holds a control character other than tab
  Connect,           // name resolution, proxy, or the connection itself
  Tls,               // handshake or certificate check
  Timeout,           // the reply head or body did not arrive in time
  TooManyRedirects,  // more redirects in a row than allowed
  TooLarge,          // the reply body is longer than the request allows
  Transfer,          // sending the request or receiving the reply failed
};

std::string_view kind_name(HttpErrorKind kind);

// An error of the HTTP client: its kind, the library's name for it (e.g.
// CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT) and the library's message. Never holds a
// credential.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  std::string code;
  std::string message;
  // The request went out (in part at least) before the failure, so the server may have acted
  // on it: a reply that did not come, or came cut, says nothing about what it did. Not part
  // of the debug form.
  bool request_sent = false;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// `HttpError { kind: Timeout, code: CURLE_OPERATION_TIMEDOUT, message: ".." }`.
void append_debug(std::string& out, const HttpError& error);

struct HttpHeader {
  std::string name;
  std::string value;
  // A credential: the client never shows it in any output of its own.
  bool sensitive = false;
};

// How much of a reply body the client takes in. A reply with status 400 to 599 is an error
// reply; every other one is read whole or not at all.
struct HttpBodyLimits {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The most bytes the body of a reply other than an error reply may have. One byte more fails
  // the body's read with TooLarge (`body_too_large`), and so does a content-length announcing
  // more, before a byte of the body is read (see reply_body.hpp).
  std::size_t max_bytes = kNone;
  // The most bytes of an error reply's body that are read: the body is cut there, which is no
  // error, and the rest is not read.
  std::size_t max_error_bytes = kNone;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // present for POST
  HttpBodyLimits body_limits;
};

struct HttpTimeouts {
  // From the start of the request (connecting included) until the reply head has arrived.
  std::chrono::milliseconds head{30000};
  // From the arrival of the reply head until the body has arrived.
  std::chrono::milliseconds body{30000};
};

// The final reply of a request (after redirects). The transfer has ended when it is handed
// back; a failure after the head arrived is kept in `body_error` and `body` holds what came.
struct HttpReply {
  std::uint16_t status = 0;
  std::string content_type;  // the "content-type" header's value, empty when absent
  std::string body;
  std::optional<HttpError> body_error;
};

struct HttpClientSettings {
  // PEM file of the CA certificates to trust; empty: the system's trust store. Only libcurl
  // takes one: WinHTTP trusts the system's store alone.
  std::string ca_bundle;
  long max_redirects = 10;
};

// Sends requests one at a time on the calling thread. Owns the library's handle and its
// connection cache; move it, never share it between threads.
class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, HttpError> create(
      const HttpClientSettings& settings);

  virtual ~HttpClient() = default;

  // Checks the URL, then the header values (see `check_header_values`), and sends nothing
  // when one is invalid. Any failure before the final reply head has arrived is an error;
  // a later one is kept in the reply.
  virtual std::expected<HttpReply, HttpError> send(const HttpRequest& request,
                                                   const HttpTimeouts& timeouts) = 0;
};

// A header value holding a byte 0-8, 10-31 or 127 is invalid (InvalidHeader); the error
// names the header, never its value.
std::expected<void, HttpError> check_header_values(const std::vector<HttpHeader>& headers);

}  // namespace viduvorori
