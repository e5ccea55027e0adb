#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(ParseURL, GivesTheHostTheClientConnectsTo) {
  struct Case {
    std::string_view url, scheme, host, port;
  };
  const Case cases[] = {
      {"https://a.tesmiro.net/x?y=1", "https", "a.tesmiro.net", ""},
      {"HTTPS://A.example:8443", "https", "A.example", "8443"},
      {"http://[::1]:9/", "http", "[::1]", "9"},
      // Numeric IPv4 forms are the address a resolver would read.
      {"http://134744072/", "http", "8.8.8.8", ""},
      {"http://0x7f000001/", "http", "127.0.0.1", ""},
      {"http://host%2ecom/", "http", "host.com", ""},
      // User info is not the host.
      {"https://user:pw@b.tesmiro.dev/", "https", "b.tesmiro.dev", ""},
      {"foo://bar/", "foo", "bar", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parseURL(std::string(c.url));
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
  }
}

TEST(ParseURL, RejectsWhatIsNoURL) {
  for (std::string url : {"http://a b/", "https://x.tesmiro.net:99999/", "no scheme here"}) {
    SCOPED_TRACE(url);
    auto parts = parseURL(url);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().code, base::Errc::invalidInput);
    EXPECT_FALSE(parts.error().message.empty());
  }
}

TEST(QueryEscape, EscapesLikeAFormValue) {
  EXPECT_EQ(queryEscape("assistant:chat,tunnel:connect"), "assistant%3Achat%2Ctunnel%3Aconnect");
  EXPECT_EQ(queryEscape("my host/ü"), "my+host%2F%C3%BC");
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
}

}  // namespace
}  // namespace net
