#include "labclient/url.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace viduvorori {
namespace {

constexpr std::uint16_t kDefaultHttpsPort = 443;
constexpr std::uint16_t kDefaultHttpPort = 80;
constexpr std::uint16_t kDefaultProxyPort = 1080;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes above ASCII and blanks as %XX; what the client then sends is exactly this text.
std::string encode_high_bytes(std::string_view text) {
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

std::string percent_decode(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (is_digit(c)) return c - '0';
      c = ascii_lower(c);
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

}  // namespace

bool Url::same_origin(const Url& other) const {
  return https == other.https && host == other.host && port == other.port;
}

std::string Url::origin() const {
  std::string text = https ? "https://" : "http://";
  text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

std::string_view url_error_message(UrlError error) {
  switch (error) {
    case UrlError::BlankOrControl:
      return "the URL holds a blank or a control character";
    case UrlError::NoScheme:
      return "the URL has no scheme";
    case UrlError::UnsupportedScheme:
      return "the URL's scheme is neither https nor http";
    case UrlError::UserInfo:
      return "user information in the URL is not supported";
    case UrlError::UnclosedIpv6:
      return "the IPv6 address is not closed";
    case UrlError::InvalidHost:
      return "the URL's host is invalid";
    case UrlError::InvalidIpv6:
      return "the IPv6 address is invalid";
    case UrlError::MissingHost:
      return "the URL's host is missing or invalid";
    case UrlError::InvalidPort:
      return "the URL's port is invalid";
  }
  return "the URL is invalid";
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::unexpected(UrlError::BlankOrControl);
  }
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return std::unexpected(UrlError::NoScheme);
  }
  Url url;
  std::string scheme = ascii_lower(text.substr(0, separator));
  if (scheme == "https") {
    url.https = true;
  } else if (scheme != "http") {
    return std::unexpected(UrlError::UnsupportedScheme);
  }
  std::string_view rest = text.substr(separator + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(UrlError::UserInfo);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(UrlError::UnclosedIpv6);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected(UrlError::InvalidHost);
    if (!after.empty()) port = after.substr(1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') || c == ':' ||
                 c == '.';
        })) {
      return std::unexpected(UrlError::InvalidIpv6);
    }
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
        })) {
      return std::unexpected(UrlError::MissingHost);
    }
  }
  url.host = ascii_lower(host);
  if (port.empty()) {
    url.port = url.https ? kDefaultHttpsPort : kDefaultHttpPort;
  } else {
    unsigned long number = 0;
    for (char c : port) {
      if (!is_digit(c) || number > 65535) return std::unexpected(UrlError::InvalidPort);
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0 || number > 65535) return std::unexpected(UrlError::InvalidPort);
    url.port = static_cast<std::uint16_t>(number);
  }
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') url.target.push_back('/');
  url.target += encode_high_bytes(rest);
  return url;
}

std::expected<Url, UrlError> resolve_location(const Url& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  std::string encoded = encode_high_bytes(location);
  std::size_t scheme_end = 0;
  while (scheme_end < encoded.size() &&
         (is_alpha(encoded[scheme_end]) ||
          (scheme_end > 0 && (is_digit(encoded[scheme_end]) || encoded[scheme_end] == '+' ||
                              encoded[scheme_end] == '-' || encoded[scheme_end] == '.')))) {
    ++scheme_end;
  }
  if (scheme_end > 0 && scheme_end < encoded.size() && encoded[scheme_end] == ':') {
    return parse_url(encoded);
  }
  if (encoded.starts_with("//")) return parse_url((base.https ? "https:" : "http:") + encoded);

  std::string target = encoded.substr(0, encoded.find('#'));
  std::string path = base.target.substr(0, base.target.find('?'));
  if (target.empty()) {
    target = base.target;
  } else if (target.front() == '?') {
    target = path + target;
  } else if (target.front() != '/') {
    target = path.substr(0, path.rfind('/') + 1) + target;
  }
  Url url = base;
  url.target = std::move(target);
  // Control characters or blanks in a relative location.
  if (auto checked = parse_url(url.origin() + url.target); !checked) {
    return std::unexpected(checked.error());
  }
  return url;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirect_continues_as_get(int status, std::string_view method) {
  return status == 303 || ((status == 301 || status == 302) && method == "POST");
}

// ---- Proxies ----

bool no_proxy_matches(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    std::size_t end = list.find_first_of(", ");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.starts_with('[')) {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    std::string name = ascii_lower(entry);
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string_view proxy_error_message(ProxyError error) {
  switch (error) {
    case ProxyError::UnsupportedScheme:
      return "the proxy's scheme is not supported (only http proxies are)";
    case ProxyError::NotAProxy:
      return "the proxy variable does not name a proxy";
  }
  return "the proxy variable does not name a proxy";
}

std::expected<ProxyAddress, ProxyError> parse_proxy_variable(std::string_view value) {
  if (std::size_t separator = value.find("://"); separator != std::string_view::npos) {
    if (ascii_lower(value.substr(0, separator)) != "http") {
      return std::unexpected(ProxyError::UnsupportedScheme);
    }
    value.remove_prefix(separator + 3);
  }
  value = value.substr(0, value.find('/'));
  ProxyAddress proxy;
  if (std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = value.substr(0, at);
    std::size_t colon = user_info.find(':');
    proxy.user = percent_decode(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
      proxy.password = percent_decode(user_info.substr(colon + 1));
    value.remove_prefix(at + 1);
  }
  auto url = parse_url("http://" + std::string(value));
  if (!url || url->target != "/") return std::unexpected(ProxyError::NotAProxy);
  std::string_view after_host = value.substr(value.starts_with('[') ? value.find(']') : 0);
  std::uint16_t port =
      after_host.find(':') == std::string_view::npos ? kDefaultProxyPort : url->port;
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  proxy.server = host + ":" + std::to_string(port);
  return proxy;
}

std::expected<EnvironmentProxy, ProxyError> environment_proxy(
    const Url& url, const EnvironmentLookup& environment) {
  auto no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && no_proxy_matches(*no_proxy, url.host)) {
    return EnvironmentProxy{EnvironmentProxy::Route::Direct, {}};
  }

  std::optional<std::string> value;
  if (url.https) {
    value = environment("https_proxy");
    if (!value) value = environment("HTTPS_PROXY");
  } else if (!environment("REQUEST_METHOD")) {
    value = environment("http_proxy");
  }
  if (!value) value = environment("all_proxy");
  if (!value) value = environment("ALL_PROXY");
  if (!value) return EnvironmentProxy{};
  auto proxy = parse_proxy_variable(*value);
  if (!proxy) return std::unexpected(proxy.error());
  return EnvironmentProxy{EnvironmentProxy::Route::Proxy, std::move(*proxy)};
}

}  // namespace viduvorori
