#include "auth/callback_server.h"

#include "auth/pkce.h"
#include "auth/test_util.h"
#include "net/url.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kState = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kVerifier = "verifier-of-the-callback-tests-0123456789abc";

// One callback server on a free port of the range, with the substitute server
// behind it for the code exchange.
class Callback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devserver_.start());
    auto port = findAvailablePort("127.0.0.1");
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    auto started = CallbackServer::start(
        CallbackConfig{"127.0.0.1", port_, kState, kVerifier, "https://my.tesmiro.net", {"assistant:chat"}}, outcome_,
        stop_.get_token());
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
  }

  std::string callbackURL(const std::string& query) const {
    return fmt::format("http://127.0.0.1:{}/callback?{}", port_, query);
  }
  // The substitute server's sign-in page, followed to this callback as a browser would.
  base::Result<net::Response> signInPage() {
    return testing::browse(fmt::format(
        "{}/a/tesmiro-assistant-app/cli/auth?callback_port={}&state={}&code_challenge={}&code_challenge_method=S256"
        "&device_name=build+box",
        devserver_.url(), port_, kState, generateCodeChallenge(kVerifier).value()));
  }
  // The outcome, which must be there already.
  base::Result<Result> outcome() {
    std::stop_source already;
    already.request_stop();
    auto got = outcome_->wait(already.get_token());
    EXPECT_TRUE(got.has_value()) << "no outcome was handed over";
    return got.value_or(base::fail(base::Errc::internal, "no outcome"));
  }

  devserver::Server devserver_{devserver::Options{}};
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
  std::stop_source stop_;
  int port_ = 0;
  std::unique_ptr<CallbackServer> server_;
};

TEST_F(Callback, TheBrowsersRedirectSignsIn) {
  auto page = signInPage();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("Authenticated!"));
  EXPECT_THAT(page->body, HasSubstr("href=\"https://my.tesmiro.net/a/tesmiro-assistant-app\""));

  auto result = outcome();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->token.empty());
  EXPECT_FALSE(result->refreshToken.empty());
  EXPECT_FALSE(result->orgName.empty());
  EXPECT_FALSE(result->email.empty());
  EXPECT_FALSE(result->expiresAt.empty());
  EXPECT_FALSE(result->refreshExpiresAt.empty());
  EXPECT_EQ(result->apiEndpoint, devserver_.url());
  EXPECT_EQ(result->deviceName, "build box");

  // A reload gets an empty page and changes nothing.
  auto reload = testing::browse(page->url);
  ASSERT_TRUE(reload) << reload.error().message;
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(reload->body, "");
  auto again = outcome();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, result->token);
}

TEST_F(Callback, ADeniedSignInShowsTheServersReason) {
  devserver_.setScenario("auth-deny");
  auto page = signInPage();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 400);
  EXPECT_THAT(page->body, HasSubstr("Authentication Failed"));
  EXPECT_THAT(page->body, HasSubstr(">access_denied<"));
  auto result = outcome();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "authentication denied: access_denied");
}

TEST_F(Callback, OtherPathsAreNotTheCallback) {
  auto page = testing::browse(fmt::format("http://127.0.0.1:{}/favicon.ico", port_));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 404);
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(outcome_->wait(already.get_token()).has_value());
}

struct ErrorCase {
  std::string name;
  std::string query;  // "ENDPOINT" stands for the substitute server's URL
  std::string error;  // of the outcome; a prefix when it ends in "..."
  std::string page;   // on the error page, as HTML
};

class CallbackErrors : public Callback, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CallbackErrors, FailTheSignInWithTheirOwnTexts) {
  const ErrorCase& c = GetParam();
  std::string query = c.query;
  if (auto at = query.find("ENDPOINT"); at != std::string::npos)
    query.replace(at, 8, net::queryEscape(devserver_.url()));
  auto page = testing::browse(callbackURL(query));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 400);
  EXPECT_THAT(page->body, HasSubstr("<title>Authentication Failed - Tesmiro Assistant</title>"));
  EXPECT_THAT(page->body, HasSubstr(c.page));
  EXPECT_THAT(page->body, Not(HasSubstr("<script>")));
  auto result = outcome();
  ASSERT_FALSE(result);
  if (c.error.ends_with("...")) {
    EXPECT_THAT(result.error().message, ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
  } else {
    EXPECT_EQ(result.error().message, c.error);
  }
}

const std::string kGoodState = std::string("state=") + kState;

INSTANTIATE_TEST_SUITE_P(
    Table, CallbackErrors,
    ::testing::Values(
        ErrorCase{"NoState", "code=c&endpoint=ENDPOINT", "invalid state - possible CSRF attack",
                  "Invalid state parameter"},
        ErrorCase{"ForgedState", "state=forged&code=c&endpoint=ENDPOINT", "invalid state - possible CSRF attack",
                  "Invalid state parameter"},
        // The state is checked first, even before a reported error.
        ErrorCase{"ForgedStateWithError", "state=x&error=denied", "invalid state - possible CSRF attack",
                  "Invalid state parameter"},
        ErrorCase{"Denied", kGoodState + "&error=%3Cscript%3Ealert(1)%3C%2Fscript%3E&code=c",
                  "authentication denied: <script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        ErrorCase{"NoCode", kGoodState + "&endpoint=ENDPOINT", "no authorization code received",
                  "No authorization code received"},
        ErrorCase{"NoEndpoint", kGoodState + "&code=c", "no API endpoint received", "No API endpoint received"},
        ErrorCase{"HTTPEndpoint", kGoodState + "&code=c&endpoint=http%3A%2F%2Fapi.example.com",
                  "invalid API endpoint: endpoint must use HTTPS, got \"http\"", "Invalid API endpoint"},
        ErrorCase{"UntrustedEndpoint", kGoodState + "&code=c&endpoint=https%3A%2F%2Fevil.example.com",
                  "invalid API endpoint: endpoint host \"evil.example.com\" is not a trusted Tesmiro domain",
                  "Invalid API endpoint"},
        ErrorCase{"NumericHostEndpoint", kGoodState + "&code=c&endpoint=http%3A%2F%2F134744072",
                  "invalid API endpoint: endpoint must use HTTPS, got \"http\"", "Invalid API endpoint"},
        ErrorCase{"UnknownCode", kGoodState + "&code=nope&endpoint=ENDPOINT",
                  "token exchange failed: exchange returned status 400: {...",
                  "Token exchange failed: exchange returned status 400: {&quot;"}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return p.param.name; });

TEST_F(Callback, AnExchangeErrorIsShownAsText) {
  devserver_.setScenario("exchange-403");
  auto page = testing::browse(callbackURL(kGoodState + "&code=c&endpoint=" + net::queryEscape(devserver_.url())));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 400);
  EXPECT_THAT(page->body, HasSubstr("Token exchange failed: exchange returned status 403: {&quot;error&quot;:&quot;"
                                    "access denied for this &lt;tenant&gt; &amp; \\&quot;user\\&quot;&quot;}"));
  auto result = outcome();
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message,
      R"(token exchange failed: exchange returned status 403: {"error":"access denied for this <tenant> & \"user\""})");
}

TEST_F(Callback, AnUntrustedEndpointFromTheBrowserIsNotContacted) {
  devserver_.setScenario("auth-bad-endpoint");
  auto page = signInPage();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 400);
  EXPECT_THAT(page->body, HasSubstr("Invalid API endpoint"));
  auto result = outcome();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid API endpoint: endpoint must use HTTPS, got \"http\"");
}

TEST_F(Callback, AnUntrustedEndpointFromTheExchangeFailsTheSignIn) {
  devserver_.setScenario("exchange-untrusted-endpoint");
  auto page = signInPage();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 400);
  EXPECT_THAT(page->body, HasSubstr("Token exchange failed: exchange returned untrusted api_endpoint: endpoint must "
                                    "use HTTPS, got &quot;http&quot;"));
  auto result = outcome();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "token exchange failed: exchange returned untrusted api_endpoint: endpoint must use HTTPS, got \"http\"");
}

TEST_F(Callback, ShutdownDoesNotWaitForeverForAnIdleConnection) {
  // A browser's speculative connection that never sends a request.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server_->shutdown();  // an accepted idle connection is dropped after the keep-alive timeout (5 s)
  // Closed by the server (an end of stream or a reset), not left open.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  const int err = errno;
  EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK)) << n << " " << err;
  ::close(fd);
}

TEST_F(Callback, ShutdownFreesThePort) {
  server_->shutdown();
  auto page = testing::browse(callbackURL(kGoodState));
  EXPECT_FALSE(page);
  auto port = findAvailablePort("127.0.0.1");
  ASSERT_TRUE(port);
  EXPECT_LE(*port, port_);
}

}  // namespace
}  // namespace auth
