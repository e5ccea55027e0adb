// Exchanges through a proxy: a recording proxy and a scripted server, both on
// 127.0.0.1, with the proxy variables handed to the client rather than set in
// this process.
#include "net/http.h"

#include "support/loopback_server.h"
#include "support/recording_proxy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using base::Errc;
using support::Connection;
using support::LoopbackServer;
using support::RecordingProxy;

base::Deadline soon() { return base::Deadline::after(10s); }

net::ClientOptions withEnv(const std::map<std::string, std::string>& vars) {
  net::ClientOptions o;
  o.environment = net::NetworkEnvironment::from([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  return o;
}

TEST(HttpClientProxy, GoesThroughTheProxyTheEnvironmentNames) {
  auto rec = std::make_shared<support::RecordingResponder>(200, "through");
  LoopbackServer server([rec](Connection& c) { (*rec)(c); });
  RecordingProxy proxy;
  const std::string url = server.url() + "/api/x?y=1";

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy.url()}}, true},
      {"all_proxy", {{"all_proxy", proxy.url()}}, true},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", proxy.url()}}, false},
      {"no_proxy names the host", {{"http_proxy", proxy.url()}, {"no_proxy", "example.com,127.0.0.1"}}, false},
      {"NO_PROXY as a whole range", {{"http_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.0/8"}}, false},
      {"no_proxy names another host", {{"http_proxy", proxy.url()}, {"no_proxy", "localhost"}}, true},
      {"no variable", {}, false},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpClient client(withEnv(c.vars));
    net::Request req{.method = "POST", .url = url, .headers = {}, .body = "payload"};
    req.headers.set("Content-Type", "text/plain");
    auto resp = client.send(req, {}, soon());
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "through");
    auto got = proxy.requests();
    if (c.proxied) {
      ASSERT_EQ(got.size(), seen + 1);
      EXPECT_EQ(got.back().method, "POST");
      EXPECT_EQ(got.back().target, url);
      ++seen;
    }
    EXPECT_EQ(got.size(), seen);
    ASSERT_FALSE(rec->requests().empty());
    EXPECT_EQ(rec->requests().back().body, "payload");
  }
}

TEST(HttpClientProxy, ProxyCredentialsAreSentToTheProxyOnly) {
  auto rec = std::make_shared<support::RecordingResponder>(200, "ok");
  LoopbackServer server([rec](Connection& c) { (*rec)(c); });
  RecordingProxy proxy;
  net::HttpClient client(withEnv({{"http_proxy", "http://me:pa%20ss@" + proxy.hostPort()}}));
  auto resp = client.send({.url = server.url() + "/"}, {}, soon());
  ASSERT_TRUE(resp) << resp.error().message;
  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].proxyAuthorization, "Basic bWU6cGEgc3M=");  // me:pa ss
  ASSERT_EQ(rec->requests().size(), 1u);
  EXPECT_FALSE(rec->requests()[0].hasHeader("Proxy-Authorization"));
}

// What a user reads when the proxy is the trouble: the proxy as host:port,
// the variable that named it, and never the password in it.
TEST(HttpClientProxy, FailuresNameTheProxyAndTheVariable) {
  RecordingProxy asksForPassword(407);
  RecordingProxy forbids(403);
  const int closed = support::closedLoopbackPort();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"nothing listens",
       {{"https_proxy", fmt::format("http://me:s3cret@127.0.0.1:{}", closed)}},
       "https://127.0.0.1:1/x",
       fmt::format("proxy 127.0.0.1:{} refused the connection (set by https_proxy)", closed)},
      {"the name does not resolve",
       {{"HTTPS_PROXY", "http://me:s3cret@proxy.invalid:3128"}},
       "https://127.0.0.1:1/x",
       "cannot find proxy proxy.invalid:3128 (set by HTTPS_PROXY): "},
      {"a tunnel needs a password",
       {{"https_proxy", asksForPassword.url()}},
       "https://127.0.0.1:1/x",
       fmt::format("proxy {} (set by https_proxy) asks for a user name and password (HTTP 407)",
                   asksForPassword.hostPort())},
      {"a tunnel is forbidden",
       {{"https_proxy", forbids.url()}},
       "https://127.0.0.1:1/x",
       fmt::format("proxy {} (set by https_proxy) refused to open a connection to 127.0.0.1:1: HTTP 403",
                   forbids.hostPort())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpClient client(withEnv(c.vars));
    auto resp = client.send({.url = c.url}, {}, soon());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, Errc::network);
    EXPECT_NE(resp.error().message.find(c.want), std::string::npos) << resp.error().message;
    EXPECT_TRUE(resp.error().message.starts_with("GET \"" + c.url + "\": ")) << resp.error().message;
    EXPECT_EQ(resp.error().message.find("s3cret"), std::string::npos) << resp.error().message;
  }
  EXPECT_EQ(asksForPassword.requests().size(), 1u);
  EXPECT_EQ(asksForPassword.requests()[0].method, "CONNECT");
  EXPECT_EQ(asksForPassword.requests()[0].target, "127.0.0.1:1");
}

}  // namespace
