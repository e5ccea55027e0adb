#include "net/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

net::NetworkEnvironment envOf(const std::map<std::string, std::string>& vars) {
  return net::NetworkEnvironment::from([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(NoProxy, MatchesHostsDomainsAndAddressesAsCurlDoes) {
  struct Case {
    const char* host;
    const char* noProxy;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"example.com", ".example.com", true},  // the leading dot is ignored, as curl does
      {"notexample.com", "example.com", false},
      {"example.com.evil", "example.com", false},
      {"EXAMPLE.com", "example.COM", true},
      {"example.com.", "example.com", true},  // a trailing dot of the host is ignored
      {"other.org", "example.com, other.org", true},
      {"other.org", "example.com other.org", true},  // blanks separate too
      {"other.org", ",,example.com,,", false},
      {"anything.at.all", "*", true},
      {"anything.at.all", "*,example.com", false},  // "*" counts only alone
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"192.168.1.7", "192.168.1.0/24", true},
      {"192.168.2.7", "192.168.1.0/24", false},
      {"10.1.2.3", "10.1.2", false},
      {"10.1.2.3", "example.com", false},
      {"[::1]", "::1", true},
      {"[fd00::5]", "fd00::/8", true},
      {"[fe80::5]", "fd00::/8", false},
      {"localhost", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " against \"" + c.noProxy + "\"");
    EXPECT_EQ(net::noProxyMatches(c.host, c.noProxy), c.want);
  }
}

TEST(ProxyFor, PicksTheVariableOfTheSchemeAsCurlDoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* scheme;
    const char* host;
    const char* wantURL;  // empty: direct
    const char* wantHostPort;
    const char* wantVariable;
  };
  const Case cases[] = {
      {"https_proxy for https",
       {{"https_proxy", "http://p:3128"}},
       "https",
       "h",
       "http://p:3128",
       "p:3128",
       "https_proxy"},
      {"HTTPS_PROXY for https",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https",
       "h",
       "http://p:3128",
       "p:3128",
       "HTTPS_PROXY"},
      {"lower case first",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "https",
       "h",
       "http://a:1",
       "a:1",
       "https_proxy"},
      {"http_proxy for http", {{"http_proxy", "p:8080"}}, "http", "h", "p:8080", "p:8080", "http_proxy"},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", "http://p:8080"}}, "http", "h", "", "", ""},
      {"https_proxy is not for http", {{"https_proxy", "http://p:1"}}, "http", "h", "", "", ""},
      {"http_proxy is not for https", {{"http_proxy", "http://p:1"}}, "https", "h", "", "", ""},
      {"all_proxy as the fallback", {{"all_proxy", "socks5://s:9"}}, "https", "h", "socks5://s:9", "s:9", "all_proxy"},
      {"ALL_PROXY as the fallback", {{"ALL_PROXY", "http://s:9"}}, "http", "h", "http://s:9", "s:9", "ALL_PROXY"},
      {"the scheme's variable before all_proxy",
       {{"all_proxy", "http://s:9"}, {"http_proxy", "http://p:1"}},
       "http",
       "h",
       "http://p:1",
       "p:1",
       "http_proxy"},
      {"no_proxy exempts",
       {{"https_proxy", "http://p:1"}, {"no_proxy", ".corp.example"}},
       "https",
       "git.corp.example",
       "",
       "",
       ""},
      {"NO_PROXY exempts",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "corp.example"}},
       "https",
       "git.corp.example",
       "",
       "",
       ""},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "x.org"}, {"NO_PROXY", "corp.example"}},
       "https",
       "git.corp.example",
       "http://p:1",
       "p:1",
       "https_proxy"},
      {"an empty variable is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://p:2"}},
       "https",
       "h",
       "http://p:2",
       "p:2",
       "HTTPS_PROXY"},
      {"the default port of an HTTP proxy",
       {{"https_proxy", "http://p"}},
       "https",
       "h",
       "http://p",
       "p:1080",
       "https_proxy"},
      {"the default port of an HTTPS proxy",
       {{"https_proxy", "https://p/"}},
       "https",
       "h",
       "https://p/",
       "p:443",
       "https_proxy"},
      {"credentials stay out of messages",
       {{"https_proxy", "http://me:s3cret@p:3128"}},
       "https",
       "h",
       "http://me:s3cret@p:3128",
       "p:3128",
       "https_proxy"},
      {"an IPv6 proxy",
       {{"https_proxy", "http://[fd00::1]:3128"}},
       "https",
       "h",
       "http://[fd00::1]:3128",
       "[fd00::1]:3128",
       "https_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = net::proxyFor(c.scheme, c.host, envOf(c.vars));
    if (std::string(c.wantURL).empty()) {
      EXPECT_FALSE(p.has_value()) << p->url;
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->url, c.wantURL);
    EXPECT_EQ(p->hostPort, c.wantHostPort);
    EXPECT_EQ(p->variable, c.wantVariable);
  }
}

TEST(NetworkEnvironment, CertificateVariablesAreReadAsGiven) {
  auto env = envOf({{"SSL_CERT_FILE", "/etc/company/ca.pem"}, {"SSL_CERT_DIR", ""}});
  ASSERT_TRUE(env.certFile.has_value());
  EXPECT_EQ(env.certFile->variable, "SSL_CERT_FILE");
  EXPECT_EQ(env.certFile->value, "/etc/company/ca.pem");
  EXPECT_FALSE(env.certDir.has_value());
}

}  // namespace
