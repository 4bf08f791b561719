// URLs, redirects and proxies as the WinHTTP client reads them, on inline input. The client's
// requests themselves are tested against the lab-service simulator (tests/labclient).

#include "labclient/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace viduvorori {
namespace {

// "https example.org 443 /v1", or "error: " and the error's message.
std::string describe(const std::expected<Url, UrlError>& url) {
  if (!url) return "error: " + std::string(url_error_message(url.error()));
  return std::string(url->https ? "https " : "http ") + url->host + " " +
         std::to_string(url->port) + " " + url->target;
}

Url parsed(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << describe(url);
  return url.value_or(Url{});
}

TEST(ParseUrlTest, SplitsAbsoluteUrls) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://lab.example.org/v1/samplenumber", "https lab.example.org 443 /v1/samplenumber"},
      {"http://lab.example.org/v1", "http lab.example.org 80 /v1"},
      {"HTTPS://Lab.Example.ORG:8443/V1", "https lab.example.org 8443 /V1"},
      {"https://localhost", "https localhost 443 /"},
      {"https://localhost?a=1", "https localhost 443 /?a=1"},
      {"https://localhost/a?b=1#part", "https localhost 443 /a?b=1"},
      {"https://localhost#part", "https localhost 443 /"},
      {"https://localhost:/v1", "https localhost 443 /v1"},
      {"https://a_b-c.d9:1/", "https a_b-c.d9 1 /"},
      {"https://localhost:65535/", "https localhost 65535 /"},
      {"https://127.0.0.1:8443/v1", "https 127.0.0.1 8443 /v1"},
      {"https://[::1]:8443/v1", "https ::1 8443 /v1"},
      {"https://[FE80::1]/", "https fe80::1 443 /"},
      {"https://[::ffff:127.0.0.1]", "https ::ffff:127.0.0.1 443 /"},
      // What is sent is ASCII: bytes above it percent-encoded, escapes kept as they are.
      {"https://localhost/M\xc3\xbcller?n=\xe4", "https localhost 443 /M%C3%BCller?n=%E4"},
      {"https://localhost/a%2Fb+c", "https localhost 443 /a%2Fb+c"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(describe(parse_url(cases[i].text)), cases[i].expected) << "case " << i;
  }
}

TEST(ParseUrlTest, NamesWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://local host/v1", "error: the URL holds a blank or a control character"},
      {"https://localhost/v1 ", "error: the URL holds a blank or a control character"},
      {"https://localhost/v1\n", "error: the URL holds a blank or a control character"},
      {"https://localhost/v1\x7f", "error: the URL holds a blank or a control character"},
      {std::string_view("https://localhost/\0", 19),
       "error: the URL holds a blank or a control character"},
      {"", "error: the URL has no scheme"},
      {"localhost/v1", "error: the URL has no scheme"},
      {"://localhost/v1", "error: the URL has no scheme"},
      {"https:/localhost/v1", "error: the URL has no scheme"},
      {"ftp://localhost/v1", "error: the URL's scheme is neither https nor http"},
      {"httpss://localhost/v1", "error: the URL's scheme is neither https nor http"},
      {"https://user:secret@localhost/v1", "error: user information in the URL is not supported"},
      {"https://[::1/v1", "error: the IPv6 address is not closed"},
      {"https://[::1]8443/v1", "error: the URL's host is invalid"},
      {"https://[]/v1", "error: the IPv6 address is invalid"},
      {"https://[::g]/v1", "error: the IPv6 address is invalid"},
      {"https://", "error: the URL's host is missing or invalid"},
      {"https:///v1", "error: the URL's host is missing or invalid"},
      {"https://:8443/v1", "error: the URL's host is missing or invalid"},
      {"https://lab*example/v1", "error: the URL's host is missing or invalid"},
      {"https://lab.example.org\xc3\xa4/v1", "error: the URL's host is missing or invalid"},
      {"https://localhost:0/v1", "error: the URL's port is invalid"},
      {"https://localhost:65536/v1", "error: the URL's port is invalid"},
      {"https://localhost:99999999999999999999999/v1", "error: the URL's port is invalid"},
      {"https://localhost:84a3/v1", "error: the URL's port is invalid"},
      {"https://localhost:-1/v1", "error: the URL's port is invalid"},
      {"https://[::1]:x/v1", "error: the URL's port is invalid"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(describe(parse_url(cases[i].text)), cases[i].expected) << "case " << i;
  }
}

TEST(UrlTest, OriginIsSchemeHostAndPort) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same_origin;
  };
  const Case cases[] = {
      {"https://localhost/v1", "https://LOCALHOST:443/other?x", true},
      {"http://localhost/v1", "http://localhost:80/", true},
      {"https://[::1]:8443/a", "https://[0:0::1]:8443/a", false},  // written differently
      {"https://localhost:8443/v1", "https://localhost:8444/v1", false},
      {"https://localhost/v1", "http://localhost:443/v1", false},
      {"https://localhost/v1", "https://127.0.0.1/v1", false},
      {"https://example.org/v1", "https://lab.example.org/v1", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Url a = parsed(cases[i].a);
    Url b = parsed(cases[i].b);
    EXPECT_EQ(a.same_origin(b), cases[i].same_origin) << "case " << i;
    EXPECT_EQ(b.same_origin(a), cases[i].same_origin) << "case " << i;
  }
  EXPECT_EQ(parsed("HTTPS://Localhost/v1?x").origin(), "https://localhost:443");
  EXPECT_EQ(parsed("http://localhost:8080").origin(), "http://localhost:8080");
  EXPECT_EQ(parsed("https://[::1]:8443/v1").origin(), "https://[::1]:8443");
}

TEST(ResolveLocationTest, ResolvesAgainstTheCurrentUrl) {
  struct Case {
    std::string_view base;
    std::string_view location;
    std::string_view expected;
  };
  constexpr std::string_view kPdf = "https://lab.example.org:8443/v1/samplenumber/abc/pdf?x=1";
  const Case cases[] = {
      {kPdf, "https://other.example.org/p", "https other.example.org 443 /p"},
      {kPdf, "HTTP://other.example.org:8080/p?q", "http other.example.org 8080 /p?q"},
      {kPdf, "//cdn.example.org/p", "https cdn.example.org 443 /p"},
      {"http://lab.example.org/v1", "//cdn.example.org", "http cdn.example.org 80 /"},
      {kPdf, "/hop/2/v1/samplenumber", "https lab.example.org 8443 /hop/2/v1/samplenumber"},
      {kPdf, "pdf2", "https lab.example.org 8443 /v1/samplenumber/abc/pdf2"},
      {kPdf, "def/pdf#page=2", "https lab.example.org 8443 /v1/samplenumber/abc/def/pdf"},
      {kPdf, "?y=2", "https lab.example.org 8443 /v1/samplenumber/abc/pdf?y=2"},
      {kPdf, "", "https lab.example.org 8443 /v1/samplenumber/abc/pdf?x=1"},
      {kPdf, "#top", "https lab.example.org 8443 /v1/samplenumber/abc/pdf?x=1"},
      {kPdf, " \t/a\t ", "https lab.example.org 8443 /a"},
      {kPdf, "/M\xc3\xbcller a", "https lab.example.org 8443 /M%C3%BCller%20a"},
      {"https://lab.example.org", "next", "https lab.example.org 443 /next"},
      {"https://[::1]:8443/v1/x", "y", "https ::1 8443 /v1/y"},
      // The location's own errors.
      {kPdf, "/a\x01", "error: the URL holds a blank or a control character"},
      {kPdf, "ftp://other.example.org/p", "error: the URL's scheme is neither https nor http"},
      {kPdf, "mailto:lab@example.org", "error: the URL has no scheme"},
      {kPdf, "https://other.example.org:0/p", "error: the URL's port is invalid"},
      {kPdf, "//user@other.example.org/p", "error: user information in the URL is not supported"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(describe(resolve_location(parsed(cases[i].base), cases[i].location)),
              cases[i].expected)
        << "case " << i;
  }
}

TEST(RedirectTest, WhichRepliesAreFollowedAndHow) {
  struct Case {
    int status;
    bool followed;
    bool get_after_post;
    bool get_after_put;
  };
  const Case cases[] = {
      {300, false, false, false}, {301, true, true, false},   {302, true, true, false},
      {303, true, true, true},    {304, false, false, false}, {305, false, false, false},
      {307, true, false, false},  {308, true, false, false},  {200, false, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_followed_redirect(cases[i].status), cases[i].followed) << "case " << i;
    EXPECT_EQ(redirect_continues_as_get(cases[i].status, "POST"), cases[i].get_after_post)
        << "case " << i;
    EXPECT_EQ(redirect_continues_as_get(cases[i].status, "PUT"), cases[i].get_after_put)
        << "case " << i;
  }
  // A GET after a 303 is a GET without a body, whatever it had.
  EXPECT_TRUE(redirect_continues_as_get(303, "GET"));
  EXPECT_FALSE(redirect_continues_as_get(302, "GET"));
}

TEST(NoProxyTest, MatchesHostsDomainsAndAddresses) {
  struct Case {
    std::string_view list;
    std::string_view host;
    bool matches;
  };
  const Case cases[] = {
      {"*", "lab.example.org", true},
      {"localhost", "localhost", true},
      {"example.org,localhost", "localhost", true},
      {"example.org localhost", "localhost", true},
      {"example.org, localhost", "localhost", true},
      {"LocalHost", "localhost", true},
      {".localhost", "localhost", true},
      {"example.org", "lab.example.org", true},
      {".example.org", "lab.example.org", true},
      {"example.org", "labexample.org", false},
      {"lab.example.org", "example.org", false},
      {"otherlocalhost", "localhost", false},
      {"localhost:8443", "localhost", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:1080", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"[::1]:8443", "::1", true},
      {"::1", "::1", true},
      {"127.0.0.1", "localhost", false},
      {"", "localhost", false},
      {",, ,", "localhost", false},
      {".", "localhost", false},
      {"*.example.org", "lab.example.org", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(no_proxy_matches(cases[i].list, cases[i].host), cases[i].matches) << "case " << i;
  }
}

// "server user password", or "error: " and the error's message.
std::string describe(const std::expected<ProxyAddress, ProxyError>& proxy) {
  if (!proxy) return "error: " + std::string(proxy_error_message(proxy.error()));
  return proxy->server + " " + proxy->user + " " + proxy->password;
}

TEST(ProxyVariableTest, ReadsHttpProxies) {
  struct Case {
    std::string_view value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"http://proxy.example.org:3128", "proxy.example.org:3128  "},
      {"http://proxy.example.org:3128/", "proxy.example.org:3128  "},
      {"HTTP://Proxy.Example.ORG", "proxy.example.org:1080  "},
      {"proxy.example.org", "proxy.example.org:1080  "},
      {"localhost:1", "localhost:1  "},
      {"http://[::1]:3128", "[::1]:3128  "},
      {"[::1]", "[::1]:1080  "},
      {"http://anna@proxy:3128", "proxy:3128 anna "},
      {"http://anna:s%3Acr%40t@proxy:3128", "proxy:3128 anna s:cr@t"},
      {"http://a%zz:b%4@proxy", "proxy:1080 a%zz b%4"},
      {"socks5://localhost:1",
       "error: the proxy's scheme is not supported (only http proxies are)"},
      {"https://proxy:3128", "error: the proxy's scheme is not supported (only http proxies are)"},
      {"", "error: the proxy variable does not name a proxy"},
      {"http://", "error: the proxy variable does not name a proxy"},
      {"http://proxy:99999", "error: the proxy variable does not name a proxy"},
      {"proxy?x=1", "error: the proxy variable does not name a proxy"},
      {"prox y:3128", "error: the proxy variable does not name a proxy"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(describe(parse_proxy_variable(cases[i].value)), cases[i].expected) << "case " << i;
  }
}

TEST(EnvironmentProxyTest, ChoosesTheVariableForTheRequest) {
  using Variables = std::map<std::string, std::string>;
  struct Case {
    Variables variables;
    std::string_view url;
    std::string_view expected;  // "unset", "direct", the proxy's server, or "error: .."
  };
  const std::string closed = "http://localhost:1";
  const Case cases[] = {
      {{}, "https://lab.example.org/v1", "unset"},
      {{{"https_proxy", closed}}, "https://lab.example.org/v1", "localhost:1"},
      {{{"HTTPS_PROXY", closed}}, "https://lab.example.org/v1", "localhost:1"},
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https://lab.example.org/v1", "a:1"},
      {{{"http_proxy", closed}}, "https://lab.example.org/v1", "unset"},
      {{{"http_proxy", closed}}, "http://lab.example.org/v1", "localhost:1"},
      {{{"https_proxy", closed}}, "http://lab.example.org/v1", "unset"},
      {{{"http_proxy", closed}, {"REQUEST_METHOD", "GET"}}, "http://lab.example.org/v1", "unset"},
      {{{"all_proxy", "localhost:2"}}, "https://lab.example.org/v1", "localhost:2"},
      {{{"ALL_PROXY", "localhost:2"}}, "http://lab.example.org/v1", "localhost:2"},
      {{{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}}, "http://lab.example.org/v1", "a:1"},
      {{{"https_proxy", "a:1"}, {"all_proxy", "b:2"}}, "https://lab.example.org/v1", "a:1"},
      {{{"http_proxy", closed}, {"REQUEST_METHOD", "GET"}, {"all_proxy", "b:2"}},
       "http://lab.example.org/v1",
       "b:2"},
      {{{"https_proxy", closed}, {"no_proxy", "example.org,localhost"}},
       "https://lab.example.org/v1",
       "direct"},
      {{{"https_proxy", closed}, {"NO_PROXY", ".example.org"}},
       "https://lab.example.org/v1",
       "direct"},
      {{{"no_proxy", "*"}}, "https://lab.example.org/v1", "direct"},
      {{{"https_proxy", closed}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.org"}},
       "https://lab.example.org/v1",
       "localhost:1"},
      {{{"https_proxy", closed}, {"no_proxy", "otherlab.example.org"}},
       "https://lab.example.org/v1",
       "localhost:1"},
      {{{"https_proxy", "socks5://localhost:1"}},
       "https://lab.example.org/v1",
       "error: the proxy's scheme is not supported (only http proxies are)"},
      {{{"https_proxy", "socks5://localhost:1"}, {"no_proxy", "lab.example.org"}},
       "https://lab.example.org/v1",
       "direct"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = cases[i].variables.find(name);
      if (found == cases[i].variables.end()) return std::nullopt;
      return found->second;
    };
    auto proxy = environment_proxy(parsed(cases[i].url), lookup);
    std::string got;
    if (!proxy) {
      got = "error: " + std::string(proxy_error_message(proxy.error()));
    } else if (proxy->route == EnvironmentProxy::Route::Unset) {
      got = "unset";
    } else if (proxy->route == EnvironmentProxy::Route::Direct) {
      got = "direct";
    } else {
      got = proxy->proxy.server;
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

}  // namespace
}  // namespace viduvorori
