#pragma once
// URLs as an HTTP client that follows its own redirects needs them: parsing an absolute http or
// https URL, resolving a redirect's location against the URL it came from, the origin rule for
// credentials, and the proxy the environment names. Text in, values out; no OS call, so every
// platform runs the same code and its tests (the WinHTTP client uses it; libcurl has its own).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace viduvorori {

// An absolute http or https URL, split for sending.
struct Url {
  bool https = false;
  std::string host;  // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
  // Path and query, at least "/"; bytes above ASCII and blanks as %XX, the fragment dropped.
  std::string target;

  // Same scheme, host and port: where a credential of a request to `other` may go.
  bool same_origin(const Url& other) const;
  // "https://host:port", an IPv6 host in brackets, the port always written.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Why a URL does not parse.
enum class UrlError {
  BlankOrControl,     // a byte up to 0x20, or 0x7F
  NoScheme,           // no "scheme://"
  UnsupportedScheme,  // a scheme other than https or http
  UserInfo,           // "user@" in the authority
  UnclosedIpv6,       // "[" without "]"
  InvalidHost,        // something other than ":port" after the IPv6 address
  InvalidIpv6,        // an empty IPv6 address, or one with other than hex digits, ':' and '.'
  MissingHost,        // an empty host name, or one with other than letters, digits, "-._"
  InvalidPort,        // not 1 to 65535 in decimal digits
};

// The error's text for a message, e.g. "the URL has no scheme".
std::string_view url_error_message(UrlError error);

// Parses an absolute http or https URL: scheme (any case), host (a name, or an IPv6 address in
// brackets), optional port (443 or 80 by default), path and query. No user information, no
// control characters or blanks.
std::expected<Url, UrlError> parse_url(std::string_view text);

// The URL a redirect's "location" header points to, seen from `base`: an absolute URL, one
// without scheme ("//host/path"), an absolute path, a query, or a path relative to base's.
// Blanks and tabs around the value are ignored; a fragment is dropped.
std::expected<Url, UrlError> resolve_location(const Url& base, std::string_view location);

// Whether a reply of `status` is a redirect to follow (to its "location", when it has one):
// 301, 302, 303, 307, 308.
bool is_followed_redirect(int status);

// Whether the request that follows a redirect of `status` is a GET without a body, as browsers
// do it: after a 303, and after a 301 or 302 of a POST. Otherwise method and body stay.
bool redirect_continues_as_get(int status, std::string_view method);

// ---- Proxies ----

// Whether `host` (lower case, as in `Url`) is named in a no_proxy list (entries separated by
// commas or blanks): "*", a host name, which takes its subdomains along, with or without a
// leading dot, or an address (an IPv6 one in brackets or not); ports in the entries are ignored.
bool no_proxy_matches(std::string_view list, std::string_view host);

// An http proxy as a proxy variable names it.
struct ProxyAddress {
  std::string server;  // "host:port", an IPv6 host in brackets
  std::string user;    // percent-decoded; empty: none
  std::string password;

  friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

// Why a proxy variable does not name a proxy we can use.
enum class ProxyError {
  UnsupportedScheme,  // a scheme other than http (socks5://, https://)
  NotAProxy,          // no valid host, or a bad port
};

// "the proxy's scheme is not supported (only http proxies are)", "the proxy variable does not
// name a proxy".
std::string_view proxy_error_message(ProxyError error);

// A proxy variable's value: [http://][user[:password]@]host[:port][/], port 1080 by default.
std::expected<ProxyAddress, ProxyError> parse_proxy_variable(std::string_view value);

// A variable of the environment; nullopt when it is unset or empty.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// What the environment says about the proxy for one request.
struct EnvironmentProxy {
  enum class Route {
    Unset,   // no variable names a proxy: the system's settings decide
    Direct,  // no_proxy names the host: no proxy at all
    Proxy,   // through `proxy`
  };
  Route route = Route::Unset;
  ProxyAddress proxy;

  friend bool operator==(const EnvironmentProxy&, const EnvironmentProxy&) = default;
};

// The proxy for a request to `url` as the environment names it: no_proxy (or NO_PROXY) first;
// then https_proxy or HTTPS_PROXY for https, http_proxy for http unless REQUEST_METHOD is set
// (in a CGI program HTTP_PROXY may come from a request's "proxy" header); then all_proxy or
// ALL_PROXY. A named proxy that does not parse is an error, not a direct connection.
std::expected<EnvironmentProxy, ProxyError> environment_proxy(const Url& url,
                                                              const EnvironmentLookup& environment);

}  // namespace viduvorori
