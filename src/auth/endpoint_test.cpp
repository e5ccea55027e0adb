/*
 * Table tests for validateEndpointURL. One list holds URLs that must pass. Another holds URLs that
 * must fail with an exact message. A third holds inputs whose parse error must surface behind the
 * "malformed URL: " prefix.
 */
#include "auth/endpoint.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(ValidateEndpointURL, AcceptsLoopbackMachineNamesAndTrustedHTTPSHosts) {
  const char* accepted[] = {
      "http://127.0.0.1:8080",  "http://127.0.0.1",
      "http://[::1]:3000/api",  "http://localhost:3000",
      "ftp://buildbox",  // a machine name is trusted whatever the scheme
      "https://eu.tesmiro.net", "https://a.b.tesmiro.com:8443/x",
      "https://x.tesmiro.dev",
      "HTTPS://x.tesmiro.dev",  // schemes are case-insensitive
  };
  for (const char* url : accepted) {
    SCOPED_TRACE(url);
    auto st = validateEndpointURL(url);
    EXPECT_TRUE(st) << st.error().message;
  }
}

TEST(ValidateEndpointURL, RejectsWithTheReason) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://api.example.com", "endpoint must use HTTPS, got \"http\""},
      {"http://eu.tesmiro.net", "endpoint must use HTTPS, got \"http\""},
      {"http://127.0.0.2:80", "endpoint must use HTTPS, got \"http\""},
      {"http://[::ffff:127.0.0.1]:80", "endpoint must use HTTPS, got \"http\""},
      {"https://evil.example.com", "endpoint host \"evil.example.com\" is not a trusted Tesmiro domain"},
      // The bare domain and look-alikes are not under the suffix.
      {"https://tesmiro.net", "endpoint host \"tesmiro.net\" is not a trusted Tesmiro domain"},
      {"https://eviltesmiro.net", "endpoint host \"eviltesmiro.net\" is not a trusted Tesmiro domain"},
      {"https://x.tesmiro.net.evil.example",
       "endpoint host \"x.tesmiro.net.evil.example\" is not a trusted Tesmiro domain"},
      // Compared byte for byte.
      {"https://EU.TESMIRO.NET", "endpoint host \"EU.TESMIRO.NET\" is not a trusted Tesmiro domain"},
      // User info before "@" is not the host.
      {"https://x.tesmiro.net@evil.example.com", "endpoint host \"evil.example.com\" is not a trusted Tesmiro domain"},
      // A single label that is a number is an IPv4 address, not a machine name.
      {"http://134744072/", "endpoint must use HTTPS, got \"http\""},
      {"http://0x08080808:9/", "endpoint must use HTTPS, got \"http\""},
      {"https://134744072/", "endpoint host \"8.8.8.8\" is not a trusted Tesmiro domain"},
      {"http://017700000002/", "endpoint must use HTTPS, got \"http\""},
      {"example.com", "endpoint has no host"},
      {"", "endpoint has no host"},
      {"https:/x.tesmiro.net", "endpoint has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = validateEndpointURL(c.url);
    // ASSERT ends the whole test at the first URL that is accepted, so the remaining cases are not
    // run.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST(ValidateEndpointURL, ReportsMalformedURLs) {
  // A space in the host and a port above 65535 are both expected to fail inside parseURL rather
  // than in the host rules.
  for (const char* url : {"http://a b/", "https://x.tesmiro.net:99999/"}) {
    SCOPED_TRACE(url);
    auto st = validateEndpointURL(url);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("malformed URL: ")) << st.error().message;
  }
}

}  // namespace
}  // namespace auth
