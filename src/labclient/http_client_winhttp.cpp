// The HTTP client on WinHTTP: a session per proxy (direct included), synchronous requests on the
// calling thread. Redirects are followed here rather than by WinHTTP, so that the credential never
// goes to another origin and an https service is never left for plain http. Proxies come from
// the environment (https_proxy, http_proxy unless REQUEST_METHOD is set, all_proxy; no_proxy;
// names in any case), else from the user's Internet settings.
// TLS and the trusted roots are the system's; a CA bundle of the build is not used here.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "labclient/http_client.hpp"

namespace viduvorori {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Errors ----

struct ErrorName {
  // The Win32 or WinHTTP error number that code_name and code_message search for; both do a linear
  // scan over the table.
  DWORD code;
  std::string_view name;
  std::string_view text;
};

// Wine's winhttp.dll has no message table, so the names and texts are kept here.
constexpr ErrorName kErrorNames[] = {
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "the handle is invalid"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "the parameter is incorrect"},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", "the buffer is too small"},
    {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED", "the operation was aborted"},
    {ERROR_WINHTTP_OUT_OF_HANDLES, "ERROR_WINHTTP_OUT_OF_HANDLES", "no more handles"},
    {ERROR_WINHTTP_TIMEOUT, "ERROR_WINHTTP_TIMEOUT", "the operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "ERROR_WINHTTP_INTERNAL_ERROR", "an internal error occurred"},
    {ERROR_WINHTTP_INVALID_URL, "ERROR_WINHTTP_INVALID_URL", "the URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME",
     "the URL's scheme is neither https nor http"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED",
     "the server name could not be resolved"},
    {ERROR_WINHTTP_INVALID_OPTION, "ERROR_WINHTTP_INVALID_OPTION", "an option is invalid"},
    {ERROR_WINHTTP_OPTION_NOT_SETTABLE, "ERROR_WINHTTP_OPTION_NOT_SETTABLE",
     "the option cannot be set"},
    {ERROR_WINHTTP_SHUTDOWN, "ERROR_WINHTTP_SHUTDOWN", "WinHTTP has been shut down"},
    {ERROR_WINHTTP_LOGIN_FAILURE, "ERROR_WINHTTP_LOGIN_FAILURE", "the login failed"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "ERROR_WINHTTP_OPERATION_CANCELLED",
     "the operation was cancelled"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "ERROR_WINHTTP_INCORRECT_HANDLE_TYPE",
     "the handle is of the wrong type"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "ERROR_WINHTTP_INCORRECT_HANDLE_STATE",
     "the handle is in the wrong state"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT",
     "the connection to the server failed"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "ERROR_WINHTTP_CONNECTION_ERROR",
     "the connection was reset or terminated"},
    {ERROR_WINHTTP_RESEND_REQUEST, "ERROR_WINHTTP_RESEND_REQUEST", "the request must be resent"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID",
     "the server certificate has expired or is not yet valid"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "ERROR_WINHTTP_SECURE_CERT_CN_INVALID",
     "the server certificate does not name the server"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED",
     "the server asks for a client certificate"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "ERROR_WINHTTP_SECURE_INVALID_CA",
     "the server certificate is not issued by a trusted authority"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED",
     "the revocation of the server certificate could not be checked"},
    {ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN, "ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN",
     "called before the request was opened"},
    {ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND, "ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND",
     "called before the request was sent"},
    {ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND, "ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND",
     "called after the request was sent"},
    {ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN, "ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN",
     "called after the request was opened"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "ERROR_WINHTTP_HEADER_NOT_FOUND", "the header is absent"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE",
     "the server's reply could not be parsed"},
    {ERROR_WINHTTP_INVALID_HEADER, "ERROR_WINHTTP_INVALID_HEADER", "a header is invalid"},
    {ERROR_WINHTTP_INVALID_QUERY_REQUEST, "ERROR_WINHTTP_INVALID_QUERY_REQUEST",
     "the header query is invalid"},
    {ERROR_WINHTTP_HEADER_ALREADY_EXISTS, "ERROR_WINHTTP_HEADER_ALREADY_EXISTS",
     "the header already exists"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "ERROR_WINHTTP_REDIRECT_FAILED", "the redirect failed"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR",
     "the TLS connection failed"},
    {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT",
     "the proxy script is faulty"},
    {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT",
     "the proxy script could not be downloaded"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "ERROR_WINHTTP_SECURE_INVALID_CERT",
     "the server certificate is invalid"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "ERROR_WINHTTP_SECURE_CERT_REVOKED",
     "the server certificate has been revoked"},
    {ERROR_WINHTTP_NOT_INITIALIZED, "ERROR_WINHTTP_NOT_INITIALIZED", "WinHTTP is not initialised"},
    {ERROR_WINHTTP_SECURE_FAILURE, "ERROR_WINHTTP_SECURE_FAILURE",
     "the server certificate was rejected"},
    {ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE, "ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE",
     "the proxy script type is not supported"},
    {ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR, "ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR",
     "the proxy script failed"},
    {ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, "ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR",
     "the proxy could not be found"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE",
     "the server certificate is not for server authentication"},
    {ERROR_WINHTTP_AUTODETECTION_FAILED, "ERROR_WINHTTP_AUTODETECTION_FAILED",
     "the proxy could not be detected"},
    {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "ERROR_WINHTTP_HEADER_COUNT_EXCEEDED",
     "the reply has too many headers"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW",
     "the reply's headers are too large"},
    {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW,
     "ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW", "a chunk header is too large"},
    {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW",
     "the reply to drain is too large"},
    {ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY, "ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY",
     "the client certificate has no private key"},
    {ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY,
     "ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY",
     "the client certificate's private key cannot be used"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY",
     "the proxy asks for a client certificate"},
    {ERROR_WINHTTP_SECURE_FAILURE_PROXY, "ERROR_WINHTTP_SECURE_FAILURE_PROXY",
     "the proxy's certificate was rejected"},
    {ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH, "ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH",
     "the HTTP protocol version does not match"},
};

// Sorts a WinHTTP error number into the kind the callers see. Any number not listed here falls to
// Transfer, including the generic Win32 errors in the table and ERROR_WINHTTP_CONNECTION_ERROR.
// Failures of proxy scripts and proxy detection count as Connect, the same as a server that cannot
// be reached.
HttpErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpErrorKind::InvalidUrl;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE:
    case ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return HttpErrorKind::Connect;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY:
    case ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return HttpErrorKind::Tls;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpErrorKind::Timeout;
    default:
      return HttpErrorKind::Transfer;
  }
}

// Returns on the first match. A number missing from the table becomes "ERROR_" plus its decimal
// value, so 99 gives "ERROR_99".
std::string code_name(DWORD code) {
  for (const auto& entry : kErrorNames) {
    if (entry.code == code) return std::string(entry.name);
  }
  return "ERROR_" + std::to_string(code);
}

// The table's text, else the system's, else nothing; with the number, since the texts differ
// between Windows versions and Wine.
std::string code_message(DWORD code) {
  // Stays empty unless the table or the system supplies a text; the "unknown error" fallback below
  // depends on that.
  std::string text;
  for (const auto& entry : kErrorNames) {
    // The scan does not stop at a match, so if a number appeared twice, the last entry's text
    // would win here, while code_name takes the first entry's name.
    if (entry.code == code) text = entry.text;
  }
  if (text.empty()) {
    // Zero-initialised, and only the returned length is copied out. A failed FormatMessageA
    // returns 0, which leaves the text empty.
    std::array<char, 512> buffer{};
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    text.assign(buffer.data(), length);
    // System messages end with a line break and sometimes a blank. Both are stripped so that the
    // number can follow on the same line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "unknown error";
  // For example, ERROR_WINHTTP_TIMEOUT becomes "the operation timed out (" plus its number plus
  // ")".
  return text + " (" + std::to_string(code) + ")";
}

// The full error for a WinHTTP failure: its kind from kind_of, its symbolic name and its readable
// text with the number.
HttpError winhttp_error(DWORD code) {
  return HttpError{kind_of(code), code_name(code), code_message(code)};
}

// GetLastError must be read right after the failing call, before another API call can overwrite
// it. The callers therefore call this inside their return expression, while the handles are still
// open.
HttpError last_error() { return winhttp_error(GetLastError()); }

// The kind is always InvalidUrl, whatever the code. The caller's message replaces the table's
// text, and no number is appended.
HttpError invalid_url(DWORD code, std::string message) {
  return HttpError{HttpErrorKind::InvalidUrl, code_name(code), std::move(message)};
}

// ---- Handles and text ----

struct InternetDeleter {
  // Closes session, connection and request handles alike. std::unique_ptr never calls its deleter
  // for a null pointer.
  void operator()(void* handle) const noexcept { WinHttpCloseHandle(handle); }
};
using ScopedInternet = std::unique_ptr<void, InternetDeleter>;

// Frees the strings that WinHttpGetIEProxyConfigForCurrentUser allocates; the caller must release
// them with GlobalFree.
struct GlobalDeleter {
  void operator()(wchar_t* text) const noexcept { GlobalFree(text); }
};
using ScopedGlobalText = std::unique_ptr<wchar_t, GlobalDeleter>;

// Bytes to UTF-16 one for one: only used on ASCII (URLs after encoding) and header values,
// whose bytes go on the wire as they are.
std::wstring widen_bytes(std::string_view text) {
  // Each byte 0 to 255 becomes the code unit of the same value, so byte 0xE9 becomes U+00E9. No
  // UTF-8 decoding takes place, which is why the input must already be ASCII or wire bytes.
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// Uses two calls: the first only measures the UTF-8 length, and the second fills a string of
// exactly that size. If measuring fails it returns 0, and std::max turns that into an empty result
// instead of a negative size.
std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// ASCII only and independent of the locale; bytes above 0x7F pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) { return lower(c); });
  return result;
}

// Plain ASCII tests. Unlike std::isalpha, they are not affected by the locale and are defined for
// negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes above ASCII as %XX; what WinHTTP then sends is exactly this text.
std::string encode_high_bytes(std::string_view text) {
  // Bytes of 0x80 and above, and the space, are encoded; everything else is copied as it is. An
  // existing "%XX" is therefore kept, so text that is already encoded stays unchanged. For
  // example, "/a b" plus byte 0xC3 becomes "/a%20b%C3": 0xC3 >> 4 is 0xC and 0xC3 & 0xF is 3.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == ' ') {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0xF];
    } else {
      result += c;
    }
  }
  return result;
}

// ---- URLs ----

struct Url {
  // Together, the scheme, host and port form the origin that same_origin compares.
  bool https = false;
  std::string host;  // lower case; an IPv6 address without brackets
  // Always filled in: parse_url sets the scheme's default port when the URL gives none.
  INTERNET_PORT port = 0;
  std::string target;  // path and query, at least "/"

  // Same scheme, host and port: where the credential may go.
  bool same_origin(const Url& other) const {
    return https == other.https && host == other.host && port == other.port;
  }
  std::string origin() const {
    std::string text = https ? "https://" : "http://";
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return text + ":" + std::to_string(port);
  }
};

// Parses an absolute http or https URL. No user information, no control characters or blanks;
// the fragment is dropped.
std::expected<Url, HttpError> parse_url(std::string_view text) {
  // Every byte up to 0x20 (space, tab, CR, LF) and DEL is refused before anything else is parsed.
  // Bytes of 0x80 and above pass and are percent-encoded into the target later.
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return std::unexpected(
          invalid_url(ERROR_WINHTTP_INVALID_URL, "the URL holds a blank or a control character"));
    }
  }
  // A separator at position 0 ("://x") means an empty scheme and is refused just like a missing
  // separator.
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return std::unexpected(invalid_url(ERROR_WINHTTP_INVALID_URL, "the URL has no scheme"));
  }
  Url url;
  std::string scheme = lower(text.substr(0, separator));
  if (scheme == "https") {
    url.https = true;
  } else if (scheme != "http") {
    return std::unexpected(invalid_url(ERROR_WINHTTP_UNRECOGNIZED_SCHEME,
                                       "the URL's scheme is neither https nor http"));
  }
  std::string_view rest = text.substr(separator + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A '@' anywhere in the authority is refused, so a credential can never be put into the URL.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(
        invalid_url(ERROR_WINHTTP_INVALID_URL, "user information in the URL is not supported"));
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(
          invalid_url(ERROR_WINHTTP_INVALID_URL, "the IPv6 address is not closed"));
    }
    // The host is the text between the brackets, without them.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    // After ']' only nothing or ":port" may follow. "[::1]x" is refused.
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected(invalid_url(ERROR_WINHTTP_INVALID_URL, "the URL's host is invalid"));
    }
    if (!after.empty()) port = after.substr(1);
    // Accepts hex digits, ':' and '.' (for an IPv4 tail). A '%' zone id or any other character is
    // refused.
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
        })) {
      return std::unexpected(invalid_url(ERROR_WINHTTP_INVALID_URL, "the IPv6 address is invalid"));
    }
  } else {
    // The first colon splits host from port. An unbracketed IPv6 address therefore leaves a "port"
    // with colons in it, and the digit check refuses it.
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // Host names may hold only ASCII letters, digits, '-', '.' and '_'. Bytes above ASCII are
    // refused here, so internationalised names must come already converted to ASCII.
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
        })) {
      return std::unexpected(
          invalid_url(ERROR_WINHTTP_INVALID_URL, "the URL's host is missing or invalid"));
    }
  }
  url.host = lower(host);
  if (port.empty()) {
    url.port = url.https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  } else {
    unsigned long number = 0;
    for (char c : port) {
      // Checking the bound before each multiplication keeps the number from overflowing on a long
      // run of digits. For "99999", the value 9999 passes this check, the loop ends at 99999, and
      // the range check below refuses it.
      if (!is_digit(c) || number > 65535) {
        return std::unexpected(invalid_url(ERROR_WINHTTP_INVALID_URL, "the URL's port is invalid"));
      }
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    // Port 0 is refused along with anything above 65535.
    if (number == 0 || number > 65535) {
      return std::unexpected(invalid_url(ERROR_WINHTTP_INVALID_URL, "the URL's port is invalid"));
    }
    url.port = static_cast<INTERNET_PORT>(number);
  }
  // The fragment is never sent to the server.
  rest = rest.substr(0, rest.find('#'));
  url.target = encode_high_bytes(rest);
  // An empty rest becomes "/", and a bare query "?q" becomes "/?q", which keeps target's rule of
  // starting with "/".
  if (url.target.empty() || url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

// The URL a "location" header points to, seen from `base`.
std::expected<Url, HttpError> resolve_location(const Url& base, std::string_view location) {
  // Blanks and tabs around the header value are trimmed. Blanks inside it are percent-encoded by
  // encode_high_bytes below, so parse_url does not refuse them.
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  std::string encoded = encode_high_bytes(location);
  std::size_t scheme_end = 0;
  // Scans a possible scheme: a letter first, then letters, digits, '+', '-' or '.'.
  while (scheme_end < encoded.size() &&
         (is_alpha(encoded[scheme_end]) ||
          (scheme_end > 0 && (is_digit(encoded[scheme_end]) || encoded[scheme_end] == '+' ||
                              encoded[scheme_end] == '-' || encoded[scheme_end] == '.')))) {
    ++scheme_end;
  }
  std::expected<Url, HttpError> next;
  if (scheme_end > 0 && scheme_end < encoded.size() && encoded[scheme_end] == ':') {
    next = parse_url(encoded);
  } else if (encoded.starts_with("//")) {
    // "//host/path" keeps the current scheme.
    next = parse_url((base.https ? "https:" : "http:") + encoded);
  } else {
    // For a relative location the fragment is dropped, and the base path is taken without its
    // query.
    std::string target = encoded.substr(0, encoded.find('#'));
    std::string path = base.target.substr(0, base.target.find('?'));
    // An empty location means the current target, query included.
    if (target.empty()) {
      target = base.target;
    } else if (target.front() == '?') {
      // A bare query replaces only the base's query: base "/a/b?x" with "?y" gives "/a/b?y".
      target = path + target;
    } else if (target.front() != '/') {
      // A relative path replaces the last segment of the base path: base "/a/b?q" with "c" gives
      // "/a/c". Dot segments such as "../" are passed on as they are.
      target = path.substr(0, path.rfind('/') + 1) + target;
    }
    Url url = base;
    url.target = std::move(target);
    // Control characters or blanks in a relative location.
    if (auto checked = parse_url(url.origin() + url.target); !checked) {
      next = std::unexpected(checked.error());
    } else {
      next = std::move(url);
    }
  }
  // Any failure to resolve is reported as a Transfer error with the name
  // ERROR_WINHTTP_REDIRECT_FAILED, and parse_url's reason is kept in the message.
  if (!next) {
    HttpError error = next.error();
    error.kind = HttpErrorKind::Transfer;
    error.code = code_name(ERROR_WINHTTP_REDIRECT_FAILED);
    error.message = "the redirect's location is invalid: " + error.message;
    return std::unexpected(std::move(error));
  }
  return next;
}

// ---- Proxies ----

std::optional<std::string> environment(const char* name) {
  // An unset variable and an empty one are treated alike. So an empty https_proxy falls through to
  // all_proxy, and an empty no_proxy excludes nothing.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Whether `host` is named in a no_proxy list: "*", a host name (which takes its subdomains
// along, with or without a leading dot) or an address; ports in the entries are ignored.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  // Entries are separated by commas or blanks. Runs of separators, such as ", ", produce empty
  // entries, which are skipped.
  while (!list.empty()) {
    std::size_t end = list.find_first_of(", ");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "[::1]:8080" becomes "::1". If the ']' is missing, npos - 1 keeps the rest of the entry.
    if (entry.starts_with('[')) {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    std::string name = lower(entry);
    if (name.empty()) continue;
    // The host was lower-cased by parse_url, and the entry is lower-cased above, so case never
    // matters. Matching is on text only: there are no address ranges.
    if (host == name) return true;
    // A suffix counts only at a dot boundary: "a.example.com" matches "example.com", but
    // "badexample.com" does not.
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

struct Proxy {
  std::wstring server;  // WinHTTP's proxy list: "host:port" or "http=host:port;https=..."
  std::wstring bypass;  // only from the Internet settings
  // The user and password come from a proxy variable's user information. send_one sets them on
  // each request handle, not on the session.
  std::wstring user;
  std::wstring password;
};

// Decodes each "%" followed by two hex digits, in either case. A malformed sequence such as "%4"
// or "%zz" is kept literally.
std::string percent_decode(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (is_digit(c)) return c - '0';
      c = lower(c);
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      result += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      result += text[i];
    }
  }
  return result;
}

// A proxy variable's value: [http://][user[:password]@]host[:port][/], port 1080 by default.
std::expected<Proxy, HttpError> parse_proxy_variable(std::string_view value) {
  // Every failure here is a Connect error, reported under the name ERROR_WINHTTP_INVALID_URL with
  // its own message.
  auto unsupported = [](std::string message) {
    return std::unexpected(HttpError{HttpErrorKind::Connect, code_name(ERROR_WINHTTP_INVALID_URL),
                                     std::move(message)});
  };
  if (std::size_t separator = value.find("://"); separator != std::string_view::npos) {
    if (lower(value.substr(0, separator)) != "http") {
      return unsupported("the proxy's scheme is not supported (only http proxies are)");
    }
    value.remove_prefix(separator + 3);
  }
  value = value.substr(0, value.find('/'));
  Proxy proxy;
  // The last '@' splits user information from the host, so "u:p@ss@host" gives the user "u" and
  // the password "p@ss".
  if (std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = value.substr(0, at);
    std::size_t colon = user_info.find(':');
    // The user is the text before the first colon and the password is everything after it, each
    // percent-decoded. A missing colon leaves the password empty.
    proxy.user = widen_bytes(percent_decode(user_info.substr(0, colon)));
    if (colon != std::string_view::npos) {
      proxy.password = widen_bytes(percent_decode(user_info.substr(colon + 1)));
    }
    value.remove_prefix(at + 1);
  }
  // parse_url checks the host and port. A target other than "/" means something such as a query
  // followed the host, and the variable is refused.
  auto url = parse_url("http://" + std::string(value));
  if (!url || url->target != "/") return unsupported("the proxy variable does not name a proxy");
  // parse_url would have filled in port 80, so the code checks whether a colon really follows the
  // host; for IPv6 it looks only from the ']' onwards. "proxy.local" gives port 1080,
  // "proxy.local:3128" gives 3128, and "[::1]" gives 1080.
  std::string_view after_host = value.substr(value.starts_with('[') ? value.find(']') : 0);
  INTERNET_PORT port = after_host.find(':') == std::string_view::npos ? 1080 : url->port;
  // An IPv6 host gets its brackets back, so that WinHTTP can tell the address from the ":port".
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  proxy.server = widen_bytes(host + ":" + std::to_string(port));
  return proxy;
}

// The proxy for a request to `url`, or none for a direct connection.
std::expected<std::optional<Proxy>, HttpError> choose_proxy(const Url& url) {
  // no_proxy is checked first, and a match returns "direct". It therefore overrides both the proxy
  // variables and the Internet settings.
  auto no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && no_proxy_matches(*no_proxy, url.host)) return std::nullopt;

  std::optional<std::string> value;
  // Only https requests read https_proxy. Plain http requests read http_proxy, and both fall back
  // to all_proxy.
  if (url.https) {
    value = environment("https_proxy");
    if (!value) value = environment("HTTPS_PROXY");
  } else {
    // In a CGI program HTTP_PROXY may come from a request's "proxy" header. Names of
    // environment variables ignore case on Windows: http_proxy is that same variable.
    if (!environment("REQUEST_METHOD")) value = environment("http_proxy");
  }
  if (!value) value = environment("all_proxy");
  if (!value) value = environment("ALL_PROXY");
  // A proxy variable that is set but cannot be parsed fails the request instead of going direct.
  if (value) {
    auto proxy = parse_proxy_variable(*value);
    if (!proxy) return std::unexpected(proxy.error());
    return std::optional<Proxy>(std::move(*proxy));
  }

  // Reached only when no proxy variable is set. The zero-initialised struct leaves every pointer
  // null if nothing is filled in.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  // If the settings cannot be read, the request goes direct.
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
  // All three strings are owned at once, so each is freed on every return. The
  // automatic-configuration URL is only freed: proxy scripts and automatic detection are not
  // applied.
  ScopedGlobalText auto_config(settings.lpszAutoConfigUrl);
  ScopedGlobalText server(settings.lpszProxy);
  ScopedGlobalText bypass(settings.lpszProxyBypass);
  // Without a static proxy the request goes direct, even if a bypass list is set.
  if (!server || *server == L'\0') return std::nullopt;
  Proxy proxy;
  // Passed on unchanged to WinHttpOpen. It may be a per-scheme list, which WinHTTP interprets
  // itself.
  proxy.server = server.get();
  if (bypass) proxy.bypass = bypass.get();
  return std::optional<Proxy>(std::move(proxy));
}

// ---- Sessions ----

// A session, direct (no proxy) or through the named proxy. WinHTTP takes the proxy from the
// session: a proxy set on a request is not honoured everywhere (Wine ignores it).
std::expected<ScopedInternet, HttpError> open_session(const Proxy* proxy) {
  // No agent: the "user-agent" header is the request's.
  ScopedInternet session(
      proxy == nullptr
          ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0)
          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->server.c_str(),
                        proxy->bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy->bypass.c_str(),
                        0));
  // A session that cannot be opened is reported as Init, not under the kind that kind_of would
  // give.
  if (!session) {
    HttpError error = last_error();
    error.kind = HttpErrorKind::Init;
    return std::unexpected(error);
  }
  // TLS 1.2 and 1.3 where the system has it (older systems leave 1.2 out by default).
  auto set_protocols = [&](DWORD protocols) {
    return WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof(protocols)) != FALSE;
  };
  // If the system refuses the TLS 1.3 flag, TLS 1.2 alone is tried. The result of that second call
  // is ignored, so a refusal leaves the system's default protocols in place.
  if (!set_protocols(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
    set_protocols(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
  }
  // Redirects are switched off for the whole session, in addition to the per-request setting in
  // send_one. The return value is not checked.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
  return session;
}

// ---- Requests ----

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // Negative once the deadline has passed; callers treat zero or less as expired.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

int timeout_value(std::chrono::milliseconds time) {
  // Kept between 1 ms and the largest int, so an expired or nearly expired deadline still gives a
  // positive timeout, and a huge one still fits WinHTTP's int arguments.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(time.count(), 1, 0x7FFFFFFF));
}

// The message states the configured head timeout, not the time that actually elapsed.
HttpError head_timeout(const HttpTimeouts& timeouts) {
  return HttpError{HttpErrorKind::Timeout, code_name(ERROR_WINHTTP_TIMEOUT),
                   "no reply head within " + std::to_string(timeouts.head.count()) + " ms"};
}

// One request of the chain: its handles and its reply head.
struct Exchange {
  // Members are destroyed in reverse order, so the request handle is closed before its connection.
  ScopedInternet connection;
  ScopedInternet request;
  // The numeric status code that send_one reads from the reply head.
  DWORD status = 0;
};

bool set_dword(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
}

// The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
// reporting the size in bytes. Any other outcome, such as an absent header, returns none.
std::optional<std::wstring> query_text(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // One extra character leaves room for the terminator. After the second call, size holds the
  // bytes written without the terminator, and the string is cut to that.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The reply's content-length; none when it is absent or not a number.
std::optional<std::uint64_t> content_length(HINTERNET request) {
  // An absent header gives none. Parsing the number is left to parse_content_length.
  auto text = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text) return std::nullopt;
  return parse_content_length(to_utf8(*text));
}

// Only these statuses are followed. 300, 304 and 305, among others, come back to the caller as the
// final reply.
bool is_followed_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class WinHttpClient final : public HttpClient {
 public:
  // The direct session is stored under the empty key, the same key that session_for builds for a
  // null proxy, so that session is never opened twice.
  WinHttpClient(ScopedInternet direct, HttpClientSettings settings)
      : settings_(std::move(settings)) {
    sessions_.emplace(SessionKey{}, std::move(direct));
  }

  std::expected<HttpReply, HttpError> send(const HttpRequest& request,
                                           const HttpTimeouts& timeouts) override {
    // The URL and the header values are checked before any network work, so an invalid request
    // leaves no trace on the wire.
    auto first = parse_url(request.url);
    if (!first) return std::unexpected(first.error());
    if (auto valid = check_header_values(request.headers); !valid) {
      return std::unexpected(valid.error());
    }

    // A single head deadline covers the whole redirect chain, not each hop separately.
    Clock::time_point head_deadline = Clock::now() + timeouts.head;
    Url url = *first;
    std::string method = request.method;
    // Points into the caller's request, which outlives the loop. It is set to null once a redirect
    // switches the method to GET.
    const std::string* body = request.body ? &*request.body : nullptr;
    for (long redirects = 0;; ++redirects) {
      // Credentials are judged against the first URL. Headers marked sensitive are sent only on
      // hops to the original origin, and are sent again if a later redirect comes back to it.
      auto exchange = send_one(url, method, request.headers, first->same_origin(url), body,
                               head_deadline, timeouts);
      if (!exchange) return std::unexpected(exchange.error());
      std::optional<std::wstring> location;
      // A followed status without a location header is returned as the final reply.
      if (is_followed_redirect(exchange->status)) {
        location = query_text(exchange->request.get(), WINHTTP_QUERY_LOCATION);
      }
      if (!location) return read_reply(*exchange, timeouts, request.body_limits);

      // With max_redirects at 5, five redirects are followed. The sixth redirect reply arrives
      // with redirects == 5 and fails.
      if (redirects >= settings_.max_redirects) {
        return std::unexpected(HttpError{
            HttpErrorKind::TooManyRedirects, code_name(ERROR_WINHTTP_REDIRECT_FAILED),
            "more than " + std::to_string(settings_.max_redirects) + " redirects in a row"});
      }
      // Relative locations are resolved against the current hop's URL, not the first one.
      auto next = resolve_location(url, to_utf8(*location));
      if (!next) return std::unexpected(next.error());
      // The check is against the first URL, so once a chain starts on https, no later hop may go
      // to plain http.
      if (first->https && !next->https) {
        return std::unexpected(HttpError{HttpErrorKind::Transfer,
                                         code_name(ERROR_WINHTTP_REDIRECT_FAILED),
                                         "a redirect from https to plain http is refused"});
      }
      // What browsers do: a 303, and a 301 or 302 after a POST, continue as GET.
      if (exchange->status == 303 ||
          ((exchange->status == 301 || exchange->status == 302) && method == "POST")) {
        method = "GET";
        body = nullptr;
      }
      url = std::move(*next);
    }
  }

 private:
  std::expected<Exchange, HttpError> send_one(const Url& url, const std::string& method,
                                              const std::vector<HttpHeader>& headers,
                                              bool with_credentials, const std::string* body,
                                              Clock::time_point head_deadline,
                                              const HttpTimeouts& timeouts) {
    // Checked before every hop, so a chain that used up its time stops before opening another
    // request.
    if (remaining(head_deadline).count() <= 0) return std::unexpected(head_timeout(timeouts));
    // The proxy is chosen again for each hop, because a redirect may change the host or scheme and
    // so the no_proxy result and the variable that applies.
    auto proxy = choose_proxy(url);
    if (!proxy) return std::unexpected(proxy.error());
    // Maps an empty optional to a null pointer, which selects the direct session.
    auto session = session_for(*proxy ? &**proxy : nullptr);
    if (!session) return std::unexpected(session.error());
    Exchange exchange;
    std::wstring host = widen_bytes(url.host);
    exchange.connection.reset(WinHttpConnect(*session, host.c_str(), url.port, 0));
    if (!exchange.connection) return std::unexpected(last_error());
    // The method's bytes are passed through one for one.
    std::wstring verb = widen_bytes(method);
    std::wstring target = widen_bytes(url.target);
    // The target is already encoded: WinHTTP sends it as it is.
    exchange.request.reset(
        WinHttpOpenRequest(exchange.connection.get(), verb.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                               (url.https ? WINHTTP_FLAG_SECURE : 0)));
    // WinHttpOpenRequest's failure is checked here, after reset, because last_error must still
    // read its error code.
    HINTERNET handle = exchange.request.get();
    if (handle == nullptr) return std::unexpected(last_error());

    // Redirects are ours to follow (see `send`); no cookies are kept or sent.
    if (!set_dword(handle, WINHTTP_OPTION_DISABLE_FEATURE,
                   WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES)) {
      return std::unexpected(last_error());
    }
    // Never the user's Windows logon towards the service or a proxy.
    set_dword(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);

    // Proxy credentials are set only when a user name was given; the password may be empty. The
    // return values are not checked.
    if (*proxy) {
      if (!(*proxy)->user.empty()) {
        WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_USERNAME, (*proxy)->user.data(),
                         static_cast<DWORD>((*proxy)->user.size()));
        WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_PASSWORD, (*proxy)->password.data(),
                         static_cast<DWORD>((*proxy)->password.size()));
      }
    }

    // All header lines are collected into one CRLF-separated block and added with a single call.
    std::wstring lines;
    for (const auto& header : headers) {
      // A sensitive header is dropped on a hop to another origin; see with_credentials in send.
      if (header.sensitive && !with_credentials) continue;
      lines += widen_bytes(header.name) + L": " + widen_bytes(header.value) + L"\r\n";
    }
    // An empty block is skipped. WINHTTP_ADDREQ_FLAG_ADD adds each header even if a header of that
    // name exists.
    if (!lines.empty() &&
        !WinHttpAddRequestHeaders(handle, lines.c_str(), static_cast<DWORD>(lines.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return std::unexpected(last_error());
    }

    // WinHTTP's timeouts count per step; each step gets what is left of the head's time.
    auto set_timeouts = [&]() {
      int left = timeout_value(remaining(head_deadline));
      WinHttpSetTimeouts(handle, left, left, left, left);
      set_dword(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(left));
    };
    // Set again after sending: with a 10000 ms head timeout and a send that took 3000 ms, the wait
    // for the reply gets about 7000 ms.
    set_timeouts();
    // The whole body goes out in one call, announced as the total length. Without a body, both
    // lengths are 0.
    auto length = static_cast<DWORD>(body != nullptr ? body->size() : 0);
    void* data = body != nullptr ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0)) {
      return std::unexpected(last_error());
    }
    // The send may have used up the time, and the check is repeated so that no reply is awaited
    // with a stale timeout.
    if (remaining(head_deadline).count() <= 0) return std::unexpected(head_timeout(timeouts));
    set_timeouts();
    if (!WinHttpReceiveResponse(handle, nullptr)) return std::unexpected(last_error());

    // WINHTTP_QUERY_FLAG_NUMBER makes WinHTTP return the status as a DWORD, not as text.
    DWORD size = sizeof(exchange.status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &exchange.status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(last_error());
    }
    return exchange;
  }

  // The final reply: its head, and its body read within the body's time and limits.
  HttpReply read_reply(Exchange& exchange, const HttpTimeouts& timeouts,
                       const HttpBodyLimits& limits) {
    // Called only for the last hop, whose request handle still holds the unread body.
    HINTERNET handle = exchange.request.get();
    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(exchange.status);
    if (auto type = query_text(handle, WINHTTP_QUERY_CONTENT_TYPE)) {
      reply.content_type = to_utf8(*type);
    }
    // Replies of 1xx, 204 and 304 carry no body, so their content-length is ignored, and neither
    // the size check nor the length check below applies to them.
    bool has_body = exchange.status >= 200 && exchange.status != 204 && exchange.status != 304;
    std::optional<std::uint64_t> announced;
    if (has_body) announced = content_length(handle);
    // A body that announced_too_large rejects from its announced length alone is not read at all.
    // The reply comes back with only the head and the error.
    if (announced && announced_too_large(*announced, reply.status, limits)) {
      reply.body_error = body_too_large(limits.max_bytes);
      return reply;
    }
    // The body's time starts when reading starts, separate from the head's deadline.
    Clock::time_point body_deadline = Clock::now() + timeouts.body;
    // A 64 KiB buffer on the stack, reused for every read.
    std::array<char, 64 * 1024> buffer{};
    bool cut = false;
    for (;;) {
      auto left = remaining(body_deadline);
      if (left.count() <= 0) {
        reply.body_error = HttpError{
            HttpErrorKind::Timeout, code_name(ERROR_WINHTTP_TIMEOUT),
            "reply body not complete within " + std::to_string(timeouts.body.count()) + " ms"};
        break;
      }
      // Each read may wait only for the body time that is left, so a stalled server cannot hold
      // the call past the body deadline.
      set_dword(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(timeout_value(left)));
      DWORD read = 0;
      if (!WinHttpReadData(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        reply.body_error = last_error();
        break;
      }
      // A read of zero bytes marks the end of the body.
      if (read == 0) break;
      const BodyIntake intake =
          take_body_bytes(reply.body, std::string_view(buffer.data(), read), reply.status, limits);
      // TooLarge records an error, Cut stops without one, and only Taken continues the loop.
      if (intake == BodyIntake::TooLarge) reply.body_error = body_too_large(limits.max_bytes);
      cut = intake == BodyIntake::Cut;
      if (intake != BodyIntake::Taken) break;
    }
    // A connection closed before the announced length is a failure, not the whole body.
    if (!reply.body_error && !cut && announced && reply.body.size() < *announced) {
      reply.body_error =
          HttpError{HttpErrorKind::Transfer, code_name(ERROR_WINHTTP_CONNECTION_ERROR),
                    "the connection ended after " + std::to_string(reply.body.size()) + " of " +
                        std::to_string(*announced) + " body bytes"};
    }
    return reply;
  }

  using SessionKey = std::pair<std::wstring, std::wstring>;  // proxy and bypass; empty: direct

  // The session for the proxy (nullptr: direct), opened on first use and kept with its
  // connections for the client's life.
  std::expected<HINTERNET, HttpError> session_for(const Proxy* proxy) {
    // The key holds the proxy list and the bypass list but not the credentials. Proxies that
    // differ only in user or password share a session; the credentials are set per request anyway.
    SessionKey key = proxy == nullptr ? SessionKey{} : SessionKey{proxy->server, proxy->bypass};
    if (auto found = sessions_.find(key); found != sessions_.end()) return found->second.get();
    auto session = open_session(proxy);
    if (!session) return std::unexpected(session.error());
    // The new session is stored before its handle is returned, so the map owns it from then on.
    return sessions_.emplace(std::move(key), std::move(*session)).first->second.get();
  }

  // Owns every session, the direct one included. They are closed only when the client is
  // destroyed.
  std::map<SessionKey, ScopedInternet> sessions_;
  // Provides max_redirects to send.
  HttpClientSettings settings_;
};

}  // namespace

std::expected<std::unique_ptr<HttpClient>, HttpError> HttpClient::create(
    const HttpClientSettings& settings) {
  // The direct session now, so that a WinHTTP that cannot start fails here; sessions through
  // proxies are opened when a request first needs one.
  auto direct = open_session(nullptr);
  // A WinHTTP that cannot start fails here with the Init kind that open_session sets.
  if (!direct) return std::unexpected(direct.error());
  return std::make_unique<WinHttpClient>(std::move(*direct), settings);
}

}  // namespace viduvorori
