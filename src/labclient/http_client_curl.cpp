// The HTTP client on libcurl's easy interface: one handle per client, requests on the calling
// thread. Proxies come from the environment as libcurl reads them (http_proxy, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY and their lower-case forms; libcurl never reads upper-case HTTP_PROXY).

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "labclient/http_client.hpp"
#include "labclient/http_client_module.hpp"
#include "labclient/reply_body.hpp"
#include "support/scoped_generic.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

using Clock = std::chrono::steady_clock;

// The table is indexed by CURLcode value: entry i must hold the name of code i, so inserting or
// removing an entry shifts every later name. Codes past the end get a numeric name from code_name.
constexpr std::array<std::string_view, 100> kCurlCodeNames = {"CURLE_OK",
                                                              "CURLE_UNSUPPORTED_PROTOCOL",
                                                              "CURLE_FAILED_INIT",
                                                              "CURLE_URL_MALFORMAT",
                                                              "CURLE_NOT_BUILT_IN",
                                                              "CURLE_COULDNT_RESOLVE_PROXY",
                                                              "CURLE_COULDNT_RESOLVE_HOST",
                                                              "CURLE_COULDNT_CONNECT",
                                                              "CURLE_WEIRD_SERVER_REPLY",
                                                              "CURLE_REMOTE_ACCESS_DENIED",
                                                              "CURLE_FTP_ACCEPT_FAILED",
                                                              "CURLE_FTP_WEIRD_PASS_REPLY",
                                                              "CURLE_FTP_ACCEPT_TIMEOUT",
                                                              "CURLE_FTP_WEIRD_PASV_REPLY",
                                                              "CURLE_FTP_WEIRD_227_FORMAT",
                                                              "CURLE_FTP_CANT_GET_HOST",
                                                              "CURLE_HTTP2",
                                                              "CURLE_FTP_COULDNT_SET_TYPE",
                                                              "CURLE_PARTIAL_FILE",
                                                              "CURLE_FTP_COULDNT_RETR_FILE",
                                                              "CURLE_OBSOLETE20",
                                                              "CURLE_QUOTE_ERROR",
                                                              "CURLE_HTTP_RETURNED_ERROR",
                                                              "CURLE_WRITE_ERROR",
                                                              "CURLE_OBSOLETE24",
                                                              "CURLE_UPLOAD_FAILED",
                                                              "CURLE_READ_ERROR",
                                                              "CURLE_OUT_OF_MEMORY",
                                                              "CURLE_OPERATION_TIMEDOUT",
                                                              "CURLE_OBSOLETE29",
                                                              "CURLE_FTP_PORT_FAILED",
                                                              "CURLE_FTP_COULDNT_USE_REST",
                                                              "CURLE_OBSOLETE32",
                                                              "CURLE_RANGE_ERROR",
                                                              "CURLE_HTTP_POST_ERROR",
                                                              "CURLE_SSL_CONNECT_ERROR",
                                                              "CURLE_BAD_DOWNLOAD_RESUME",
                                                              "CURLE_FILE_COULDNT_READ_FILE",
                                                              "CURLE_LDAP_CANNOT_BIND",
                                                              "CURLE_LDAP_SEARCH_FAILED",
                                                              "CURLE_OBSOLETE40",
                                                              "CURLE_FUNCTION_NOT_FOUND",
                                                              "CURLE_ABORTED_BY_CALLBACK",
                                                              "CURLE_BAD_FUNCTION_ARGUMENT",
                                                              "CURLE_OBSOLETE44",
                                                              "CURLE_INTERFACE_FAILED",
                                                              "CURLE_OBSOLETE46",
                                                              "CURLE_TOO_MANY_REDIRECTS",
                                                              "CURLE_UNKNOWN_OPTION",
                                                              "CURLE_SETOPT_OPTION_SYNTAX",
                                                              "CURLE_OBSOLETE50",
                                                              "CURLE_OBSOLETE51",
                                                              "CURLE_GOT_NOTHING",
                                                              "CURLE_SSL_ENGINE_NOTFOUND",
                                                              "CURLE_SSL_ENGINE_SETFAILED",
                                                              "CURLE_SEND_ERROR",
                                                              "CURLE_RECV_ERROR",
                                                              "CURLE_OBSOLETE57",
                                                              "CURLE_SSL_CERTPROBLEM",
                                                              "CURLE_SSL_CIPHER",
                                                              "CURLE_PEER_FAILED_VERIFICATION",
                                                              "CURLE_BAD_CONTENT_ENCODING",
                                                              "CURLE_OBSOLETE62",
                                                              "CURLE_FILESIZE_EXCEEDED",
                                                              "CURLE_USE_SSL_FAILED",
                                                              "CURLE_SEND_FAIL_REWIND",
                                                              "CURLE_SSL_ENGINE_INITFAILED",
                                                              "CURLE_LOGIN_DENIED",
                                                              "CURLE_TFTP_NOTFOUND",
                                                              "CURLE_TFTP_PERM",
                                                              "CURLE_REMOTE_DISK_FULL",
                                                              "CURLE_TFTP_ILLEGAL",
                                                              "CURLE_TFTP_UNKNOWNID",
                                                              "CURLE_REMOTE_FILE_EXISTS",
                                                              "CURLE_TFTP_NOSUCHUSER",
                                                              "CURLE_OBSOLETE75",
                                                              "CURLE_OBSOLETE76",
                                                              "CURLE_SSL_CACERT_BADFILE",
                                                              "CURLE_REMOTE_FILE_NOT_FOUND",
                                                              "CURLE_SSH",
                                                              "CURLE_SSL_SHUTDOWN_FAILED",
                                                              "CURLE_AGAIN",
                                                              "CURLE_SSL_CRL_BADFILE",
                                                              "CURLE_SSL_ISSUER_ERROR",
                                                              "CURLE_FTP_PRET_FAILED",
                                                              "CURLE_RTSP_CSEQ_ERROR",
                                                              "CURLE_RTSP_SESSION_ERROR",
                                                              "CURLE_FTP_BAD_FILE_LIST",
                                                              "CURLE_CHUNK_FAILED",
                                                              "CURLE_NO_CONNECTION_AVAILABLE",
                                                              "CURLE_SSL_PINNEDPUBKEYNOTMATCH",
                                                              "CURLE_SSL_INVALIDCERTSTATUS",
                                                              "CURLE_HTTP2_STREAM",
                                                              "CURLE_RECURSIVE_API_CALL",
                                                              "CURLE_AUTH_ERROR",
                                                              "CURLE_HTTP3",
                                                              "CURLE_QUIC_CONNECT_ERROR",
                                                              "CURLE_PROXY",
                                                              "CURLE_SSL_CLIENTCERT",
                                                              "CURLE_UNRECOVERABLE_POLL"};

// Indexed by CURLUcode value in the same way as kCurlCodeNames.
constexpr std::array<std::string_view, 31> kCurlUrlCodeNames = {"CURLUE_OK",
                                                                "CURLUE_BAD_HANDLE",
                                                                "CURLUE_BAD_PARTPOINTER",
                                                                "CURLUE_MALFORMED_INPUT",
                                                                "CURLUE_BAD_PORT_NUMBER",
                                                                "CURLUE_UNSUPPORTED_SCHEME",
                                                                "CURLUE_URLDECODE",
                                                                "CURLUE_OUT_OF_MEMORY",
                                                                "CURLUE_USER_NOT_ALLOWED",
                                                                "CURLUE_UNKNOWN_PART",
                                                                "CURLUE_NO_SCHEME",
                                                                "CURLUE_NO_USER",
                                                                "CURLUE_NO_PASSWORD",
                                                                "CURLUE_NO_OPTIONS",
                                                                "CURLUE_NO_HOST",
                                                                "CURLUE_NO_PORT",
                                                                "CURLUE_NO_QUERY",
                                                                "CURLUE_NO_FRAGMENT",
                                                                "CURLUE_NO_ZONEID",
                                                                "CURLUE_BAD_FILE_URL",
                                                                "CURLUE_BAD_FRAGMENT",
                                                                "CURLUE_BAD_HOSTNAME",
                                                                "CURLUE_BAD_IPV6",
                                                                "CURLUE_BAD_LOGIN",
                                                                "CURLUE_BAD_PASSWORD",
                                                                "CURLUE_BAD_PATH",
                                                                "CURLUE_BAD_QUERY",
                                                                "CURLUE_BAD_SCHEME",
                                                                "CURLUE_BAD_SLASHES",
                                                                "CURLUE_BAD_USER",
                                                                "CURLUE_LACKS_IDN"};

// A code beyond the table, e.g. 120, comes back as "CURLE_120", so every code gets some name.
std::string code_name(CURLcode code) {
  auto index = static_cast<std::size_t>(code);
  if (index < kCurlCodeNames.size()) return std::string(kCurlCodeNames[index]);
  return "CURLE_" + std::to_string(index);
}

// Same scheme for URL-parser codes, e.g. "CURLUE_40".
std::string url_code_name(CURLUcode code) {
  auto index = static_cast<std::size_t>(code);
  if (index < kCurlUrlCodeNames.size()) return std::string(kCurlUrlCodeNames[index]);
  return "CURLUE_" + std::to_string(index);
}

// Groups libcurl's codes into the library-independent kinds; every code not listed,
// CURLE_WRITE_ERROR and CURLE_ABORTED_BY_CALLBACK included, counts as Transfer.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    default:
      return HttpErrorKind::Transfer;
  }
}

// Prefers the detail libcurl wrote into the error buffer, and falls back to libcurl's generic text
// for the code when the buffer is null or empty. request_sent starts false, and send fills it in.
HttpError curl_error(CURLcode code, const char* detail) {
  std::string message = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  return HttpError{kind_of(code), code_name(code), std::move(message)};
}

// These own libcurl's allocations; each is freed with its matching libcurl function when its owner
// goes out of scope.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Holds the URL as libcurl normalized it, plus whether its scheme is https, which send uses to
// limit redirect targets.
struct CheckedUrl {
  std::string url;
  bool is_https = false;
};

// Parses with libcurl's URL API and rejects anything that is not http or https; every failure is
// InvalidUrl with the URL parser's code name.
std::expected<CheckedUrl, HttpError> check_url(const std::string& text) {
  auto invalid = [](CURLUcode code, std::string message) {
    return std::unexpected(
        HttpError{HttpErrorKind::InvalidUrl, url_code_name(code), std::move(message)});
  };
  // c_str() would end the text at an embedded NUL, so libcurl would parse only its first part;
  // such a URL is refused outright.
  if (text.find('\0') != std::string::npos) {
    return invalid(CURLUE_MALFORMED_INPUT, "the URL holds a NUL byte");
  }
  CurlUrl url(curl_url());
  if (!url) return invalid(CURLUE_OUT_OF_MEMORY, curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return invalid(code, curl_url_strerror(code));
  }
  char* scheme_text = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0);
      code != CURLUE_OK) {
    return invalid(code, curl_url_strerror(code));
  }
  // Owning the scheme text from here frees it on every return below.
  CurlString scheme(scheme_text);
  std::string_view scheme_view(scheme.get());
  if (scheme_view != "https" && scheme_view != "http") {
    return invalid(CURLUE_UNSUPPORTED_SCHEME, "the URL's scheme is neither https nor http");
  }
  // The normalized form, not the caller's text, is what gets sent.
  char* normalized_text = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &normalized_text, 0);
      code != CURLUE_OK) {
    return invalid(code, curl_url_strerror(code));
  }
  CurlString normalized(normalized_text);
  // Both strings are copied out before the CurlString owners free their buffers.
  return CheckedUrl{normalized.get(), scheme_view == "https"};
}

// What one transfer has seen so far; shared with libcurl's callbacks.
struct Transfer {
  // Set when send creates the Transfer, so the head timeout also counts the option setup before
  // libcurl starts.
  Clock::time_point start = Clock::now();
  HttpTimeouts timeouts;
  HttpBodyLimits limits;
  // Set when the head of the final reply (not a followed redirect, not 1xx) is complete.
  std::optional<Clock::time_point> head_arrived;
  // Filled by on_progress when it aborts the transfer, so that send can tell its own timeout apart
  // from libcurl's abort code.
  std::optional<HttpError> timeout;
  // Status of the latest status line; on_header resets it and the other header fields for each
  // reply in a redirect chain.
  long status = 0;
  bool has_location = false;
  // Empty when the reply sent no content-length.
  std::optional<std::uint64_t> content_length;
  std::string content_type;
  std::string body;
  // Why a callback ended the transfer on purpose: an error body that is full, or a body
  // longer than allowed.
  bool body_cut = false;
  // Set by a callback just before it returns 0, which libcurl turns into CURLE_WRITE_ERROR; send
  // reads these flags to learn why.
  bool body_too_large = false;
};

// A header's value: without the blanks around it and the line's end.
std::string_view header_value(std::string_view text) { return trim(text, " \t\r\n"); }

// Expects name in lower case with the colon right after it, so "Content-Type: x" matches
// "content-type" but "Content-Type : x" does not. The size check keeps line[name.size()] in range.
bool has_name(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(line[i]) != name[i]) return false;
  }
  return true;
}

// libcurl calls this once per header line of every reply it receives, 1xx and followed redirects
// included, with the status line first and a blank line last. Returning anything but the full size
// ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line begins a new reply, so whatever the previous one left (a redirect's Location,
  // its length and its type) is dropped.
  if (line.starts_with("HTTP/")) {
    transfer.status = 0;
    transfer.has_location = false;
    transfer.content_length.reset();
    transfer.content_type.clear();
    std::size_t space = line.find(' ');
    // Reads the three characters after the first space as digits: "HTTP/1.1 204 No Content" has
    // its space at 8 and gives 204. A non-digit stops the reading early.
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        transfer.status = transfer.status * 10 + (c - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    // A status that could not be read stays 0 and also counts as informational.
    bool informational = transfer.status < 200;
    // With FOLLOWLOCATION on, libcurl follows such a reply, so its head is not the final one; a
    // 304 and a 3xx without Location are final.
    bool followed_redirect = transfer.status >= 300 && transfer.status < 400 &&
                             transfer.status != 304 && transfer.has_location;
    // Only the first final head is stamped.
    if (!informational && !followed_redirect && !transfer.head_arrived) {
      transfer.head_arrived = Clock::now();
      // A body announced too long is not read at all.
      if (transfer.content_length &&
          announced_too_large(*transfer.content_length, static_cast<std::uint16_t>(transfer.status),
                              transfer.limits)) {
        transfer.body_too_large = true;
        // Returning 0 from the header callback makes libcurl stop with CURLE_WRITE_ERROR before
        // any body byte is written.
        return 0;
      }
    }
  } else if (has_name(line, "content-length")) {
    // The offset 15 skips "content-length:", the name and its colon.
    transfer.content_length = parse_content_length(header_value(line.substr(15)));
  } else if (has_name(line, "content-type")) {
    // The offset 13 skips "content-type:".
    transfer.content_type = header_value(line.substr(13));
  } else if (has_name(line, "location")) {
    // Only the presence of the header matters, since libcurl itself follows the target.
    transfer.has_location = true;
  }
  return size * count;
}

// libcurl calls this with each piece of body data; take_body_bytes appends what the limits allow
// to transfer.body and says whether to go on.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // A body piece that arrives with no head stamped yet stamps it now, so the body deadline in
  // on_progress still starts.
  if (!transfer.head_arrived) transfer.head_arrived = Clock::now();
  // Returning less than was given ends the transfer (CURLE_WRITE_ERROR).
  switch (take_body_bytes(transfer.body, std::string_view(data, size * count),
                          static_cast<std::uint16_t>(transfer.status), transfer.limits)) {
    case BodyIntake::Taken:
      return size * count;
    // An error reply's body has reached max_error_bytes: the transfer stops, and send does not
    // treat that as an error.
    case BodyIntake::Cut:
      transfer.body_cut = true;
      return 0;
    // The body went past max_bytes; send turns this into a TooLarge error.
    case BodyIntake::TooLarge:
      transfer.body_too_large = true;
      return 0;
  }
  // Any other result also ends the transfer.
  return 0;
}

// Ends the transfer when the head or the body is late.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this repeatedly while the transfer runs, and a non-zero return aborts it with
  // CURLE_ABORTED_BY_CALLBACK. Example: with both timeouts at 30000 ms and the head complete after
  // 12 s, the body must be complete by 42 s after start.
  auto& transfer = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (!transfer.head_arrived) {
    // Before the head arrives, the deadline runs from the Transfer's creation.
    if (now - transfer.start >= transfer.timeouts.head) {
      transfer.timeout = HttpError{
          HttpErrorKind::Timeout, code_name(CURLE_OPERATION_TIMEDOUT),
          "no reply head within " + std::to_string(transfer.timeouts.head.count()) + " ms"};
      return 1;
    }
  } else if (now - *transfer.head_arrived >= transfer.timeouts.body) {
    transfer.timeout = HttpError{
        HttpErrorKind::Timeout, code_name(CURLE_OPERATION_TIMEDOUT),
        "reply body not complete within " + std::to_string(transfer.timeouts.body.count()) + " ms"};
    return 1;
  }
  return 0;
}

// The owner of an easy handle, its connection cache with it; a cleanup cannot fail.
struct CurlEasyTraits {
  // Null stands for no handle.
  static CURL* invalid() noexcept { return nullptr; }
  // Reports success unconditionally, since curl_easy_cleanup returns nothing.
  static bool close(CURL* handle) noexcept {
    curl_easy_cleanup(handle);
    return true;
  }
};
using CurlEasy = ScopedGeneric<CURL*, CurlEasyTraits>;

// Reuses one easy handle for every send, so its connection cache carries over; the settings are
// kept and applied again on each request.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(CurlEasy handle, HttpClientSettings settings)
      : handle_(std::move(handle)), settings_(std::move(settings)) {}

  // Validates the request, builds the header list, resets and configures the handle, and runs the
  // transfer. It then sorts libcurl's result into either an error before the head or a reply with
  // body_error after it.
  std::expected<HttpReply, HttpError> send(const HttpRequest& request,
                                           const HttpTimeouts& timeouts) override {
    // The URL and header checks come first, so an invalid request never touches the handle or the
    // network.
    auto url = check_url(request.url);
    if (!url) return std::unexpected(url.error());
    if (auto valid = check_header_values(request.headers); !valid) {
      return std::unexpected(valid.error());
    }

    // The list is empty until the first append, and it frees the whole list on every return from
    // send, early ones included.
    CurlList headers;
    for (const auto& header : request.headers) {
      // "name;" is libcurl's way to send a header with an empty value.
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      // A null result is reported as out of memory before anything is sent.
      curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
      if (extended == nullptr) return std::unexpected(curl_error(CURLE_OUT_OF_MEMORY, nullptr));
      (void)headers.release();
      headers.reset(extended);
    }
    if (request.body) {
      // No "expect: 100-continue" round trip for large bodies.
      curl_slist* extended = curl_slist_append(headers.get(), "expect:");
      if (extended == nullptr) return std::unexpected(curl_error(CURLE_OUT_OF_MEMORY, nullptr));
      (void)headers.release();
      headers.reset(extended);
    }

    // It lives on this stack frame for the whole of curl_easy_perform, and the callbacks reach it
    // through the pointers set below.
    Transfer transfer;
    transfer.timeouts = timeouts;
    transfer.limits = request.body_limits;
    // Zero-filled so that an empty buffer means libcurl wrote no detail, in which case curl_error
    // falls back.
    std::array<char, CURL_ERROR_SIZE> detail{};

    // Keeps the connection cache; every option is set again below.
    curl_easy_reset(handle_.get());
    // Holds the first setopt failure; the lambda skips every later option once one has failed, and
    // the failure is reported after the last option.
    CURLcode setup = CURLE_OK;
    // Below, CONNECTTIMEOUT_MS takes the head timeout and TIMEOUT_MS the sum of both timeouts
    // (60000 ms with the defaults) as libcurl's own cap, while on_progress enforces the two phases
    // separately.
    auto set = [&](CURLoption option, auto value) {
      if (setup == CURLE_OK) setup = curl_easy_setopt(handle_.get(), option, value);
    };
    set(CURLOPT_ERRORBUFFER, detail.data());
    set(CURLOPT_URL, url->url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // The credential never goes over plain http unless the service itself is plain http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, url->is_https ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, settings_.max_redirects);
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    // With no bundle set, libcurl's default trust settings stay in effect.
    if (!settings_.ca_bundle.empty()) {
      // The bundle is the only trust: libcurl's built-in CA directory (the system's
      // certificates) would otherwise be searched beside it.
      set(CURLOPT_CAINFO, settings_.ca_bundle.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      set(CURLOPT_SSL_OPTIONS, 0L);
    }
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.head.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>((timeouts.head + timeouts.body).count()));
    set(CURLOPT_HTTPHEADER, headers.get());
    // Our headers (the credential among them) never go to a proxy.
    set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    // Methods other than POST and GET go out through CUSTOMREQUEST with no body set.
    if (request.method == "POST") {
      // This relies on the body being present, as HttpRequest asks for POST. POSTFIELDS points
      // into the body without copying it, so the body must outlive curl_easy_perform, which it
      // does as part of request.
      const std::string& body = *request.body;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
      // A sample request never goes out on a connection that sat idle since an earlier one:
      // a server's keep-alive timeout could cut it after it was sent, and nobody could tell
      // whether the sample was issued.
      set(CURLOPT_FRESH_CONNECT, 1L);
    } else if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A failed option ends the request before anything is sent.
    if (setup != CURLE_OK) return std::unexpected(curl_error(setup, nullptr));

    // Blocks on this thread until the transfer ends, calling on_header, on_body and on_progress
    // along the way.
    CURLcode result = curl_easy_perform(handle_.get());
    std::optional<HttpError> error;
    // CURLE_WRITE_ERROR alone is ambiguous; the flags say whether one of the callbacks stopped the
    // transfer on purpose, and why. The too-large case is checked before the cut.
    if (result == CURLE_WRITE_ERROR && transfer.body_too_large) {
      error = body_too_large(request.body_limits.max_bytes);
    } else if (result == CURLE_WRITE_ERROR && transfer.body_cut) {
      // The error body is all that was wanted.
    } else if (result == CURLE_ABORTED_BY_CALLBACK && transfer.timeout) {
      // An abort by on_progress is reported with its own Timeout error naming the phase, not as
      // CURLE_ABORTED_BY_CALLBACK.
      error = *transfer.timeout;
    } else if (result != CURLE_OK) {
      // Every other failure keeps libcurl's code and the error buffer's detail.
      error = curl_error(result, detail.data());
    }
    if (error) {
      long request_size = 0;
      // The request counts as sent when any final head arrived or libcurl reports a non-zero
      // request size; a failed getinfo counts as not sent.
      error->request_sent =
          transfer.head_arrived ||
          (curl_easy_getinfo(handle_.get(), CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK &&
           request_size > 0);
    }
    // A failure before the final head is the error of send. A content-length over max_bytes is
    // seen after the head is stamped, so that TooLarge comes back inside a reply with an empty
    // body.
    if (error && !transfer.head_arrived) return std::unexpected(*error);

    HttpReply reply;
    // The status of the last status line seen, which is the final reply's once the head has
    // arrived.
    reply.status = static_cast<std::uint16_t>(transfer.status);
    reply.content_type = std::move(transfer.content_type);
    reply.body = std::move(transfer.body);
    reply.body_error = std::move(error);
    return reply;
  }

 private:
  CurlEasy handle_;
  HttpClientSettings settings_;
};

std::expected<std::unique_ptr<HttpClient>, HttpError> create_curl_client(
    const HttpClientSettings& settings) {
  // curl_global_init runs once per process under call_once; its result is kept, so every later
  // create reports the same Init failure without trying again.
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) {
    auto error = curl_error(global_result, nullptr);
    error.kind = HttpErrorKind::Init;
    return std::unexpected(error);
  }
  // A libcurl built without TLS support is refused at creation, before any request.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(HttpError{HttpErrorKind::Init, code_name(CURLE_NOT_BUILT_IN),
                                     "libcurl has no TLS support"});
  }
  // Each client gets its own easy handle, which CurlEasy closes when the client goes away.
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    return std::unexpected(HttpError{HttpErrorKind::Init, code_name(CURLE_FAILED_INIT),
                                     curl_easy_strerror(CURLE_FAILED_INIT)});
  }
  // The settings are copied into the client.
  return std::make_unique<CurlHttpClient>(std::move(handle), settings);
}

}  // namespace

// The module's entry point (see http_client_module.hpp).
extern "C" [[gnu::visibility("default")]] void viduvorori_http_client_create(
    const HttpClientSettings& settings,
    std::expected<std::unique_ptr<HttpClient>, HttpError>& result) {
  // Hands the result back through the out-parameter rather than as a return value.
  result = create_curl_client(settings);
}

// Ties this function's type to HttpClientModuleEntry, so the two signatures cannot drift apart
// without a compile error here.
static_assert(std::is_same_v<decltype(viduvorori_http_client_create), HttpClientModuleEntry>);

}  // namespace viduvorori
