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
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "labclient/http_client.hpp"
#include "labclient/reply_body.hpp"
#include "labclient/url.hpp"
#include "support/environment.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Errors ----

struct ErrorName {
  // The Win32 or WinHTTP error number that `code_name` and `code_message` look up here; a code
  // missing from the table still gets a name and a text, built from its number.
  DWORD code;
  // The constant's spelling, which becomes the `code` field of an `HttpError`.
  std::string_view name;
  // The plain text used in the error's message, ahead of the system's own text.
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

// Sorts an error number into the kinds callers act on. Failures of proxy scripts and proxy
// detection count as Connect, as does a name that cannot be resolved. Every certificate and
// secure-channel failure, for the server or the proxy, counts as Tls. Any code not listed falls to
// Transfer, and that includes ERROR_WINHTTP_CONNECTION_ERROR and memory errors. Callers that need
// another kind, such as `open_session` with Init or `invalid_url` with InvalidUrl, set the kind
// themselves.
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

// A linear search of the table. A code that is not in it is named by its decimal number, so 5
// gives "ERROR_5".
std::string code_name(DWORD code) {
  for (const auto& entry : kErrorNames) {
    if (entry.code == code) return std::string(entry.name);
  }
  return "ERROR_" + std::to_string(code);
}

// The table's text, else the system's, else nothing; with the number, since the texts differ
// between Windows versions and Wine.
std::string code_message(DWORD code) {
  // The text stays empty when the table has no entry, and only then is the system asked.
  std::string text;
  for (const auto& entry : kErrorNames) {
    if (entry.code == code) text = entry.text;
  }
  if (text.empty()) {
    // FormatMessageA returns the number of characters written, without the terminator, and returns
    // 0 on failure; a failure therefore assigns an empty string and leads to "unknown error".
    std::array<char, 512> buffer{};
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    text.assign(buffer.data(), length);
    // System messages end in a line break, sometimes after a space; these are trimmed so that the
    // number in parentheses follows the text directly.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "unknown error";
  // For ERROR_WINHTTP_TIMEOUT the result is "the operation timed out (" followed by the decimal
  // code and ")".
  return text + " (" + std::to_string(code) + ")";
}

// Puts the kind, the name and the message of one code into a single error value.
HttpError winhttp_error(DWORD code) {
  return HttpError{kind_of(code), code_name(code), code_message(code)};
}

// This reads the thread's last error, so it has to be called straight after the WinHTTP call that
// failed, before any other call can overwrite that value.
HttpError last_error() { return winhttp_error(GetLastError()); }

// ---- Handles and text ----

struct InternetDeleter {
  // One deleter serves sessions, connections and requests alike. unique_ptr calls it only for a
  // handle that is not null, so a failed open is never closed.
  void operator()(void* handle) const noexcept { WinHttpCloseHandle(handle); }
};
using ScopedInternet = std::unique_ptr<void, InternetDeleter>;

// Frees the strings that WinHttpGetIEProxyConfigForCurrentUser hands to its caller.
struct GlobalDeleter {
  void operator()(wchar_t* text) const noexcept { GlobalFree(text); }
};
using ScopedGlobalText = std::unique_ptr<wchar_t, GlobalDeleter>;

// Bytes to UTF-16 one for one: only used on ASCII (URLs after encoding) and header values,
// whose bytes go on the wire as they are.
std::wstring widen_bytes(std::string_view text) {
  // Each byte becomes the code point of the same value, from 0 to 255, so the length in characters
  // equals the length in bytes.
  std::wstring wide;
  wide.reserve(text.size());
  // The cast goes through unsigned char so that a byte at or above 0x80 maps to U+0080 through
  // U+00FF and is not sign-extended into a large wide value.
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// ---- URLs and proxies (see url.hpp) ----

HttpError invalid_url(UrlError error) {
  // Only an unsupported scheme gets the scheme code's name; every other parse error is named as an
  // invalid URL. The kind is InvalidUrl either way, and the message is url.hpp's text rather than
  // Windows' text.
  DWORD code = error == UrlError::UnsupportedScheme ? ERROR_WINHTTP_UNRECOGNIZED_SCHEME
                                                    : ERROR_WINHTTP_INVALID_URL;
  return HttpError{HttpErrorKind::InvalidUrl, code_name(code),
                   std::string(url_error_message(error))};
}

// A Location that cannot be parsed is a fault of the reply and not of the caller's URL, so the
// kind is Transfer, which keeps it apart from InvalidUrl.
HttpError invalid_location(UrlError error) {
  return HttpError{HttpErrorKind::Transfer, code_name(ERROR_WINHTTP_REDIRECT_FAILED),
                   "the redirect's location is invalid: " + std::string(url_error_message(error))};
}

std::optional<std::string> environment(const char* name) {
  // Names of environment variables ignore case on Windows: http_proxy is HTTP_PROXY too.
  auto value = get_env_var(name);
  // A variable that is set but empty is treated as if it were unset, so `http_proxy=` cannot name
  // an empty proxy.
  if (value && value->empty()) return std::nullopt;
  return value;
}

struct Proxy {
  std::wstring server;  // WinHTTP's proxy list: "host:port" or "http=host:port;https=..."
  std::wstring bypass;  // only from the Internet settings
  // These come only from the environment's proxy. An empty user means no proxy credentials are set
  // on the request.
  std::wstring user;
  std::wstring password;
};

// The proxy for a request to `url`, or none for a direct connection: the environment's (see
// `environment_proxy`), else the user's Internet settings.
std::expected<std::optional<Proxy>, HttpError> choose_proxy(const Url& url) {
  // `environment` is passed in as the lookup that reads variables. A proxy value that cannot be
  // parsed is a Connect error, named as an invalid URL.
  auto named = environment_proxy(url, environment);
  if (!named) {
    return std::unexpected(HttpError{HttpErrorKind::Connect, code_name(ERROR_WINHTTP_INVALID_URL),
                                     std::string(proxy_error_message(named.error()))});
  }
  // Direct and Proxy are the environment's answers and are final. An environment proxy carries no
  // bypass list, because the environment has already made that choice. Only Unset goes on to the
  // user's settings.
  switch (named->route) {
    case EnvironmentProxy::Route::Direct:
      return std::nullopt;
    case EnvironmentProxy::Route::Proxy:
      return std::optional<Proxy>(Proxy{widen_bytes(named->proxy.server),
                                        {},
                                        widen_bytes(named->proxy.user),
                                        widen_bytes(named->proxy.password)});
    case EnvironmentProxy::Route::Unset:
      break;
  }

  // The structure is zeroed so that the string pointers are null when WinHTTP leaves them unset.
  // If the settings cannot be read, the request goes direct rather than failing.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
  // Each string that WinHTTP allocated is put into a wrapper at once, so all three are freed on
  // every return below.
  ScopedGlobalText auto_config(settings.lpszAutoConfigUrl);
  ScopedGlobalText server(settings.lpszProxy);
  ScopedGlobalText bypass(settings.lpszProxyBypass);
  // With no server, or an empty one, the connection is direct.
  if (!server || *server == L'\0') return std::nullopt;
  Proxy proxy;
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
  // Whatever the code, a session that cannot be opened is reported as Init, the kind `create`
  // returns for a WinHTTP that cannot start.
  if (!session) {
    HttpError error = last_error();
    error.kind = HttpErrorKind::Init;
    return std::unexpected(error);
  }
  // TLS 1.2 and 1.3 where the system has it (older systems leave 1.2 out by default).
  auto set_protocols = [&](DWORD protocols) {
    // True only when WinHTTP accepted the protocol mask.
    return WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof(protocols)) != FALSE;
  };
  // Never below TLS 1.2: a session whose protocols cannot be set is not used.
  if (!set_protocols(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !set_protocols(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)) {
    // Here too the error is Init: the session is dropped and nothing is sent.
    HttpError error = last_error();
    error.kind = HttpErrorKind::Init;
    return std::unexpected(error);
  }
  // Automatic redirects are turned off for the session, as well as on each request, so that a 3xx
  // reply reaches `send`, which decides what happens next.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
  return session;
}

// ---- Requests ----

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // This turns negative once the deadline has passed; callers test for a count of zero or less.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

int timeout_value(std::chrono::milliseconds time) {
  // The value is clamped to the range from 1 to 0x7FFFFFFF ms, so it fits both an int and a DWORD
  // and is never zero or negative. For example, -30 ms gives 1 and 5000 ms stays 5000.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(time.count(), 1, 0x7FFFFFFF));
}

HttpError head_timeout(const HttpTimeouts& timeouts) {
  // The message names the configured head time and not the time that was left; a head time of
  // 30000 ms gives "no reply head within 30000 ms".
  return HttpError{HttpErrorKind::Timeout, code_name(ERROR_WINHTTP_TIMEOUT),
                   "no reply head within " + std::to_string(timeouts.head.count()) + " ms"};
}

// One request of the chain: its handles and its reply head.
struct Exchange {
  // The connection is declared before the request, so the request handle is destroyed first, in
  // reverse order of declaration, before its parent connection is closed.
  ScopedInternet connection;
  ScopedInternet request;
  // Zero until `send_one` has read the status line of the reply.
  DWORD status = 0;
};

bool set_dword(HINTERNET handle, DWORD option, DWORD value) {
  // Reports whether the option was accepted; some callers ignore the result.
  return WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD query) {
  // A first call with no buffer only asks for the size, in bytes. A header that is absent fails
  // with another error and gives none.
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // The buffer is allocated in wide characters, with one more character as room for the
  // terminator.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // After a successful call, the size is the length in bytes without the terminator, so this trims
  // the string to the header's own characters.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The reply's content-length; none when it is absent or not a number.
std::optional<std::uint64_t> content_length(HINTERNET request) {
  // Whether the text is a valid number is left to `parse_content_length`.
  auto text = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text) return std::nullopt;
  return parse_content_length(from_wide(*text));
}

// Keeps one session per proxy, keyed by the proxy's server and bypass, and the settings whose
// `max_redirects` bounds each chain of redirects.
class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(ScopedInternet direct, HttpClientSettings settings)
      : settings_(std::move(settings)) {
    // The direct session is stored under the empty key, which is the key `session_for` builds when
    // there is no proxy.
    sessions_.emplace(SessionKey{}, std::move(direct));
  }

  std::expected<HttpReply, HttpError> send(const HttpRequest& request,
                                           const HttpTimeouts& timeouts) override {
    // The URL and the header values are checked before any proxy lookup or network call, so these
    // errors leave `request_sent` false.
    auto first = parse_url(request.url);
    if (!first) return std::unexpected(invalid_url(first.error()));
    if (auto valid = check_header_values(request.headers); !valid) {
      return std::unexpected(valid.error());
    }

    // A single deadline covers the whole chain of redirects. If the head time is 10 s and the
    // first hop uses 7 s, the next hop gets only 3 s.
    Clock::time_point head_deadline = Clock::now() + timeouts.head;
    Url url = *first;
    std::string method = request.method;
    // The pointer becomes null when a redirect turns the request into a GET; the caller's request
    // itself is never changed.
    const std::string* body = request.body ? &*request.body : nullptr;
    // `redirects` counts the redirects already followed in this chain.
    for (long redirects = 0;; ++redirects) {
      // Credentials, meaning headers marked sensitive, are sent only while the URL keeps the first
      // URL's origin.
      auto exchange = send_one(url, method, request.headers, first->same_origin(url), body,
                               head_deadline, timeouts);
      if (!exchange) return std::unexpected(exchange.error());
      std::optional<std::wstring> location;
      // A redirect status is followed only when the reply also carries a Location header. Without
      // one, the 3xx reply is returned to the caller as it is.
      if (is_followed_redirect(static_cast<int>(exchange->status))) {
        location = query_text(exchange->request.get(), WINHTTP_QUERY_LOCATION);
      }
      if (!location) return read_reply(*exchange, timeouts, request.body_limits);

      // With `max_redirects` at 10, ten redirects are followed and the eleventh fails. At 0, the
      // first redirect fails.
      if (redirects >= settings_.max_redirects) {
        return std::unexpected(HttpError{
            HttpErrorKind::TooManyRedirects, code_name(ERROR_WINHTTP_REDIRECT_FAILED),
            "more than " + std::to_string(settings_.max_redirects) + " redirects in a row"});
      }
      // A relative Location is resolved against the current hop's URL, not against the first URL.
      auto next = resolve_location(url, from_wide(*location));
      if (!next) return std::unexpected(invalid_location(next.error()));
      // The comparison is with the first URL, so a chain that starts on https may never reach
      // plain http at any hop.
      if (first->https && !next->https) {
        return std::unexpected(HttpError{HttpErrorKind::Transfer,
                                         code_name(ERROR_WINHTTP_REDIRECT_FAILED),
                                         "a redirect from https to plain http is refused"});
      }
      // Whether the method changes is left to `redirect_continues_as_get`. When it does, the body
      // goes too.
      if (redirect_continues_as_get(static_cast<int>(exchange->status), method)) {
        method = "GET";
        body = nullptr;
      }
      // The previous exchange goes out of scope at the end of each turn of the loop, which closes
      // its request and its connection.
      url = std::move(*next);
    }
  }

 private:
  std::expected<Exchange, HttpError> send_one(const Url& url, const std::string& method,
                                              const std::vector<HttpHeader>& headers,
                                              bool with_credentials, const std::string* body,
                                              Clock::time_point head_deadline,
                                              const HttpTimeouts& timeouts) {
    // The check comes before the proxy lookup and the connection, on every hop, so an exhausted
    // deadline fails with nothing sent.
    if (remaining(head_deadline).count() <= 0) return std::unexpected(head_timeout(timeouts));
    auto proxy = choose_proxy(url);
    if (!proxy) return std::unexpected(proxy.error());
    // A null proxy selects the direct session; a proxy is looked up, or opened, by its server and
    // bypass.
    auto session = session_for(*proxy ? &**proxy : nullptr);
    if (!session) return std::unexpected(session.error());
    Exchange exchange;
    std::wstring host = widen_bytes(url.host);
    // WinHttpConnect only creates a handle for the host and port; it does not open a network
    // connection.
    exchange.connection.reset(WinHttpConnect(*session, host.c_str(), url.port, 0));
    if (!exchange.connection) return std::unexpected(last_error());
    std::wstring verb = widen_bytes(method);
    std::wstring target = widen_bytes(url.target);
    // The target is already encoded: WinHTTP sends it as it is.
    exchange.request.reset(
        WinHttpOpenRequest(exchange.connection.get(), verb.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                               (url.https ? WINHTTP_FLAG_SECURE : 0)));
    // The raw handle is only borrowed; `exchange` still owns it and closes it on every return.
    HINTERNET handle = exchange.request.get();
    if (handle == nullptr) return std::unexpected(last_error());

    // Redirects are ours to follow (see `send`); no cookies are kept or sent. No connection is
    // kept for a later request: WinHTTP would pool it (per session on Windows, per process
    // under Wine), and a sample request sent on a connection that sat idle may be cut by the
    // server's keep-alive timeout after it went out, leaving nobody sure whether the sample
    // was issued.
    if (!set_dword(
            handle, WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE)) {
      return std::unexpected(last_error());
    }
    // Never the user's Windows logon towards the service or a proxy.
    set_dword(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);

    if (*proxy) {
      // Proxy credentials are set on the request only when a user name is present; the password is
      // then set as well, even when it is empty.
      if (!(*proxy)->user.empty()) {
        WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_USERNAME, (*proxy)->user.data(),
                         static_cast<DWORD>((*proxy)->user.size()));
        WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_PASSWORD, (*proxy)->password.data(),
                         static_cast<DWORD>((*proxy)->password.size()));
      }
    }

    // All header lines are joined with CRLF and added in one call. Sensitive headers are left out
    // on other origins.
    std::wstring lines;
    for (const auto& header : headers) {
      if (header.sensitive && !with_credentials) continue;
      lines += widen_bytes(header.name) + L": " + widen_bytes(header.value) + L"\r\n";
    }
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
    set_timeouts();
    // The body's length is passed both as this call's data and as the total length, so all of the
    // body goes out in this one call.
    auto length = static_cast<DWORD>(body != nullptr ? body->size() : 0);
    void* data = body != nullptr ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    // Errors up to and including this call leave `request_sent` false.
    if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0)) {
      return std::unexpected(last_error());
    }
    // From here on the request is out: the server may have acted on it.
    const auto after_sending = [](HttpError error) {
      error.request_sent = true;
      return std::unexpected(std::move(error));
    };
    // The deadline may have passed while sending; once it has, the reply is not awaited at all.
    if (remaining(head_deadline).count() <= 0) return after_sending(head_timeout(timeouts));
    set_timeouts();
    if (!WinHttpReceiveResponse(handle, nullptr)) return after_sending(last_error());

    // QUERY_FLAG_NUMBER returns the status as a DWORD, so the buffer is the status field itself,
    // with its size in bytes.
    DWORD size = sizeof(exchange.status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &exchange.status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return after_sending(last_error());
    }
    return exchange;
  }

  // The final reply: its head, and its body read within the body's time and limits.
  HttpReply read_reply(Exchange& exchange, const HttpTimeouts& timeouts,
                       const HttpBodyLimits& limits) {
    HINTERNET handle = exchange.request.get();
    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(exchange.status);
    if (auto type = query_text(handle, WINHTTP_QUERY_CONTENT_TYPE)) {
      reply.content_type = from_wide(*type);
    }
    // 1xx, 204 and 304 replies carry no body, so their content-length is never looked at.
    bool has_body = exchange.status >= 200 && exchange.status != 204 && exchange.status != 304;
    std::optional<std::uint64_t> announced;
    if (has_body) announced = content_length(handle);
    // When the announced length is already over the limit, the reply is returned with its status
    // and type, an empty body and the error.
    if (announced && announced_too_large(*announced, reply.status, limits)) {
      reply.body_error = body_too_large(limits.max_bytes);
      return reply;
    }
    // The body has its own deadline, which starts only once the head has arrived.
    Clock::time_point body_deadline = Clock::now() + timeouts.body;
    std::array<char, 64 * 1024> buffer{};
    bool cut = false;
    for (;;) {
      auto left = remaining(body_deadline);
      // On timeout the bytes read so far are kept in `reply.body`, and the error goes with them.
      if (left.count() <= 0) {
        reply.body_error = HttpError{
            HttpErrorKind::Timeout, code_name(ERROR_WINHTTP_TIMEOUT),
            "reply body not complete within " + std::to_string(timeouts.body.count()) + " ms"};
        break;
      }
      // Before each read, the receive timeout is reset to the body time that is still left.
      set_dword(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(timeout_value(left)));
      DWORD read = 0;
      if (!WinHttpReadData(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        reply.body_error = last_error();
        break;
      }
      // A read of zero bytes marks the end of the body.
      if (read == 0) break;
      // Taken means keep reading. Cut means stop with the body shortened on purpose, and no error.
      // TooLarge means stop with an error.
      const BodyIntake intake =
          take_body_bytes(reply.body, std::string_view(buffer.data(), read), reply.status, limits);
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
    // Every body error comes after the head arrived, so the request certainly went out.
    if (reply.body_error) reply.body_error->request_sent = true;
    return reply;
  }

  using SessionKey = std::pair<std::wstring, std::wstring>;  // proxy and bypass; empty: direct

  // The session for the proxy (nullptr: direct), opened on first use and kept with its
  // connections for the client's life.
  std::expected<HINTERNET, HttpError> session_for(const Proxy* proxy) {
    // The direct key is two empty strings. An environment proxy and a settings proxy with the same
    // server but different bypass lists get separate sessions.
    SessionKey key = proxy == nullptr ? SessionKey{} : SessionKey{proxy->server, proxy->bypass};
    if (auto found = sessions_.find(key); found != sessions_.end()) return found->second.get();
    auto session = open_session(proxy);
    if (!session) return std::unexpected(session.error());
    // A new session is stored and its handle returned. Nodes of a std::map do not move, so the
    // handle stays valid while the client lives.
    return sessions_.emplace(std::move(key), std::move(*session)).first->second.get();
  }

  // Owns every session, which is closed when the client is destroyed, after every exchange has
  // closed its own handles.
  std::map<SessionKey, ScopedInternet> sessions_;
  // Kept so that `send` can read `max_redirects` on every request.
  HttpClientSettings settings_;
};

}  // namespace

std::expected<std::unique_ptr<HttpClient>, HttpError> HttpClient::create(
    const HttpClientSettings& settings) {
  // The direct session now, so that a WinHTTP that cannot start fails here; sessions through
  // proxies are opened when a request first needs one.
  auto direct = open_session(nullptr);
  // Any error here already carries the Init kind that `open_session` set.
  if (!direct) return std::unexpected(direct.error());
  // The settings are copied into the client, so the caller's object need not outlive it.
  return std::make_unique<WinHttpClient>(std::move(*direct), settings);
}

}  // namespace viduvorori
