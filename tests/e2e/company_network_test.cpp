// The program behind a company network: every call through the proxy the
// environment names, and servers whose certificates come from a private
// authority trusted through SSL_CERT_FILE or SSL_CERT_DIR. The proxy, the
// authority and the substitute server are all made here, on 127.0.0.1.
#include "support/program_fixture.h"
#include "support/recording_proxy.h"
#include "support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>
#include <vector>

namespace cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUnknownAuthority =
    "certificate signed by an unknown authority: set SSL_CERT_FILE to your company's CA bundle";

std::vector<std::string> targetsOf(const support::RecordingProxy& proxy) {
  std::vector<std::string> out;
  for (const auto& r : proxy.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

class Proxies : public e2e::DevServerTest {};

TEST_F(Proxies, PromptAndItsTokenRefreshGoThroughTheProxy) {
  e2e::SignIn s = signIn();
  e2e::writeFile(configFile(), "current-instance: local\ninstances:\n    local:\n        url: " + server_->url() +
                                   "\n        cli_token: " + s.token + "\n        cli_token_expires_at: \"" +
                                   e2e::rfc3339FromNow(60) + "\"\n        cli_refresh_token: " + s.refreshToken +
                                   "\n        cli_refresh_expires_at: \"" + s.refreshExpiresAt +
                                   "\"\n        api_endpoint: " + s.apiEndpoint + "\n");
  support::RecordingProxy proxy;
  auto r = run({"prompt", "hello"}, {{"http_proxy", proxy.url()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Hello!"));
  EXPECT_THAT(targetsOf(proxy),
              ::testing::ElementsAre("POST " + s.apiEndpoint + "/api/cli/v1/auth/refresh",
                                     "POST " + s.apiEndpoint + "/api/cli/v1/a2a/agents/tesmiro_assistant_cli"));
}

TEST_F(Proxies, OnlyTheVariablesCurlReadsSendCallsToTheProxy) {
  support::RecordingProxy proxy;
  struct Case {
    const char* name;
    e2e::EnvChanges env;
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy.url()}}, true},
      {"upper-case HTTP_PROXY is ignored", {{"HTTP_PROXY", proxy.url()}}, false},
      {"https_proxy is for https only", {{"https_proxy", proxy.url()}}, false},
      {"no_proxy names the server", {{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
      {"NO_PROXY names the server", {{"http_proxy", proxy.url()}, {"NO_PROXY", "localhost, 127.0.0.1"}}, false},
      {"no_proxy of everything", {{"http_proxy", proxy.url()}, {"no_proxy", "*"}}, false},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::EnvChanges env = c.env;
    env["TESMIRO_URL"] = server_->url();
    env["TESMIRO_SA_TOKEN"] = "sa-token";
    auto r = run({"prompt", "hello"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.proxied) ++seen;
    EXPECT_EQ(proxy.requests().size(), seen);
  }
}

TEST_F(Proxies, AProxyThatIsNotThereIsNamedInTheError) {
  const int port = support::closedLoopbackPort();
  auto r = run({"prompt", "hello"}, {{"TESMIRO_URL", server_->url()},
                                     {"TESMIRO_SA_TOKEN", "sa-token"},
                                     {"http_proxy", "http://me:s3cret@127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err,
              HasSubstr("proxy 127.0.0.1:" + std::to_string(port) + " refused the connection (set by http_proxy)"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
  EXPECT_TRUE(requestsTo("/a2a/").empty());
}

// A server whose certificate a throwaway company authority signed.
class PrivateAuthority : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "ca");
    fs::create_directories(root_ / "server");
    ca_ = support::makeCertificateAuthority(root_ / "ca");
    auto cert = support::issueServerCertificate(ca_, root_ / "server");
    devserver::Options o;
    o.chunkDelay = 0ms;
    o.tlsCert = cert.certFile;
    o.tlsKey = cert.keyFile;
    server_ = std::make_unique<devserver::Server>(o);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(server_->url().starts_with("https://"));
    e2e::writeFile(configFile(), "current-instance: local\ninstances:\n    local:\n        url: " + server_->url() +
                                     "\n        token: sa-token\n        cli_token: tok\n        api_endpoint: " +
                                     server_->url() + "\n");
  }
  std::size_t requestsTo(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path.find(part) != std::string::npos;
    return n;
  }

  support::TestAuthority ca_;
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(PrivateAuthority, PromptTrustsTheAuthorityOnlyWhenTheEnvironmentNamesIt) {
  fs::create_directories(root_ / "other");
  auto other = support::makeCertificateAuthority(root_ / "other");
  struct Case {
    const char* name;
    e2e::EnvChanges env;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"the system store only", {}, kUnknownAuthority},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca_.certFile.string()}}, ""},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", ca_.hashedDir.string()}}, ""},
      {"SSL_CERT_FILE of another authority",
       {{"SSL_CERT_FILE", other.certFile.string()}},
       "certificate signed by an unknown authority: it is not in the CA bundle " + other.certFile.string() +
           " set by SSL_CERT_FILE"},
      {"SSL_CERT_DIR of another authority", {{"SSL_CERT_DIR", other.hashedDir.string()}}, kUnknownAuthority},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"prompt", "hello"}, c.env);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("Hello!"));
      ++accepted;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.out + r.err, HasSubstr("Request failed: "));
      EXPECT_THAT(r.out + r.err, HasSubstr(c.refusal));
    }
    EXPECT_EQ(requestsTo("/a2a/agents/"), accepted);
  }
}

TEST_F(PrivateAuthority, ChatLooksUpItsConversationOnlyWithTheAuthority) {
  const e2e::EnvChanges trust = {{"SSL_CERT_FILE", ca_.certFile.string()}};
  auto first = run({"prompt", "--json", "--no-stream", "hello"}, trust);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string context = nlohmann::json::parse(first.out)["contextId"];

  auto refused = run({"chat", "--context", context});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("failed to validate context: "));
  EXPECT_THAT(refused.err, HasSubstr(kUnknownAuthority));
  EXPECT_EQ(requestsTo("/chats/"), 0u);

  // The conversation is validated before the terminal check; without a
  // terminal the chat then stops, so the validation is the lookup seen here.
  auto accepted = run({"chat", "--context", context}, trust);
  EXPECT_EQ(accepted.status, 1);
  EXPECT_THAT(accepted.err, HasSubstr("chat needs a terminal: "));
  EXPECT_THAT(accepted.err, Not(HasSubstr("certificate")));
  EXPECT_EQ(requestsTo("/chats/" + context), 1u);
  EXPECT_EQ(requestsTo("/chats/" + context + "/all-messages"), 0u);
}

TEST_F(PrivateAuthority, TunnelConnectThroughAProxyTrustsTheAuthority) {
  support::RecordingProxy proxy;
  {
    e2e::EnvChanges env = cleanEnv();
    env["https_proxy"] = proxy.url();
    e2e::Background refused({"tunnel", "connect"}, env, root_);
    EXPECT_TRUE(refused.waitForErr(kUnknownAuthority, 20s)) << refused.err();
    refused.signal(SIGINT);
    EXPECT_EQ(refused.wait(10s), 0) << refused.err();
  }
  EXPECT_EQ(requestsTo("/tunnel/poll"), 0u);

  e2e::EnvChanges env = cleanEnv();
  env["https_proxy"] = proxy.url();
  env["SSL_CERT_FILE"] = ca_.certFile.string();
  e2e::Background tunnel({"tunnel", "connect"}, env, root_);
  EXPECT_TRUE(server_->waitForRequests("/tunnel/poll", 1, 20s)) << tunnel.err();
  tunnel.signal(SIGINT);
  EXPECT_EQ(tunnel.wait(10s), 0) << tunnel.err();
  EXPECT_THAT(tunnel.err(), Not(HasSubstr("certificate")));
  const std::string hostPort = server_->url().substr(std::string("https://").size());
  for (const auto& t : targetsOf(proxy)) EXPECT_EQ(t, "CONNECT " + hostPort);
  EXPECT_FALSE(proxy.requests().empty());
}

}  // namespace
}  // namespace cli
