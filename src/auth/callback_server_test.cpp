#include "auth/callback_server.h"

#include "auth/pkce.h"
#include "net/url.h"
#include "support/sign_in.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kState = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kVerifier = "verifier-of-the-callback-tests-0123456789abc";

// A plain TCP connection to 127.0.0.1:port, its reads bounded by `readTimeout`; -1 on failure.
int connectTo(int port, std::chrono::seconds readTimeout = 30s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval wait{static_cast<time_t>(readTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or the read timeout passes).
std::string readToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The status code of a raw HTTP answer; 0 for none.
int statusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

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
    return support::browse(fmt::format(
        "{}/a/tesmiro-assistant-app/cli/auth?callback_port={}&state={}&code_challenge={}&code_challenge_method=S256"
        "&device_name=build+box",
        devserver_.url(), port_, kState, generateCodeChallenge(kVerifier).value()));
  }
  // True when no outcome has been handed over yet.
  bool noOutcomeYet() {
    std::stop_source already;
    already.request_stop();
    return !outcome_->wait(already.get_token()).has_value();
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
  auto reload = support::browse(page->url);
  ASSERT_TRUE(reload) << reload.error().message;
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(reload->body, "");
  auto again = outcome();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, result->token);
}

// Where the browser cannot reach this machine, the user pastes the address it was sent
// to: that signs in as the browser would, and the browser arriving later changes nothing.
TEST_F(Callback, APastedAddressSignsInAndTheBrowserComesTooLate) {
  support::SignInRedirect r =
      support::signInRedirect(devserver_, generateCodeChallenge(kVerifier).value(), port_, kState);
  ASSERT_THAT(r.location, HasSubstr("/callback?"));
  ASSERT_THAT(r.location, HasSubstr("code="));
  const std::string noQuery = r.location.substr(0, r.location.find('?'));
  const std::string query = r.location.substr(r.location.find('?'));
  const std::string signInPage = devserver_.url() +
                                 "/a/tesmiro-assistant-app/cli/auth?callback_port=" + std::to_string(port_) +
                                 "&state=" + kState + "&code_challenge=x";
  // Lines that are not an http(s) address of the callback carrying the state change nothing.
  for (const std::string& line :
       {std::string("hello"), r.location.substr(r.location.find("://") + 3), "ftp" + r.location.substr(4), noQuery,
        noQuery + "?code=" + r.code, noQuery + "#" + query.substr(1), signInPage, "http://127.0.0.1" + query,
        noQuery + "/other" + query}) {
    SCOPED_TRACE(line);
    auto taken = server_->acceptPasted(line);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, base::Errc::invalidInput);
  }
  EXPECT_TRUE(noOutcomeYet());

  // Blanks around it (a terminal line) and the scheme's case do not matter.
  ASSERT_TRUE(server_->acceptPasted("  HTTP" + r.location.substr(4) + " \r"));
  auto result = outcome();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->token.empty());
  EXPECT_EQ(result->apiEndpoint, devserver_.url());

  auto late = support::browse(r.location);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "");
  auto again = outcome();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, result->token);
}

// The browser came first: a pasted address is then ignored, and its code is not exchanged.
TEST_F(Callback, APastedAddressAfterTheBrowserIsIgnored) {
  auto page = signInPage();
  ASSERT_TRUE(page) << page.error().message;
  auto result = outcome();
  ASSERT_TRUE(result) << result.error().message;
  auto exchanges = [this] {
    int n = 0;
    for (const auto& r : devserver_.requests()) n += r.path.ends_with("/auth/exchange");
    return n;
  };
  ASSERT_EQ(exchanges(), 1);

  support::SignInRedirect other =
      support::signInRedirect(devserver_, generateCodeChallenge(kVerifier).value(), port_, kState);
  EXPECT_TRUE(server_->acceptPasted(other.location));
  EXPECT_EQ(exchanges(), 1);
  auto again = outcome();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, result->token);
}

// A pasted address gets exactly the browser's checks: another state fails the sign-in
// with the browser's text, and the browser then gets an empty page.
TEST_F(Callback, APastedAddressWithAnotherStateFailsTheSignIn) {
  support::SignInRedirect r =
      support::signInRedirect(devserver_, generateCodeChallenge(kVerifier).value(), port_, "other");
  ASSERT_TRUE(server_->acceptPasted(r.location));
  auto result = outcome();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid state - possible CSRF attack");
  auto late = support::browse(r.location);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "");
}

// Requests that are not the browser's redirect are answered and closed without touching
// the sign-in: after all of them the browser's redirect still signs in.
TEST_F(Callback, RequestsThatAreNotTheRedirectLeaveTheSignInOpen) {
  const std::string good = std::string("/callback?state=") + kState;
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"post", "POST " + good + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"head", "HEAD " + good + " HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"other path", "GET /callbackx?state=s HTTP/1.1\r\n\r\n", 404},
      {"no version", "GET " + good + "\r\n\r\n", 400},
      {"not http", "hello\r\n\r\n", 400},
      // A large head below the limit is read whole and answered.
      {"60 KiB head", "GET /other HTTP/1.1\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n", 404},
      {"oversized head", "GET " + good + " HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"oversized line", "GET " + good + "&pad=" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    (void)sendAll(fd, c.request);  // an oversized head may be cut off by the answer
    const std::string answer = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(noOutcomeYet());
  }
  auto page = signInPage();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_THAT(page->body, HasSubstr("Authenticated!"));
  EXPECT_TRUE(outcome());
}

// A head sent a byte at a time is cut off once its time is up, however steadily the bytes
// come: the limit is for the whole head, not for each read. Nothing is answered.
TEST_F(Callback, AHeadThatNeverEndsIsCutOff) {
  const int fd = connectTo(port_, 1s);
  ASSERT_GE(fd, 0);
  const std::string head = std::string("GET /callback?state=") + kState + " HTTP/1.1\r\nX-Slow: ";
  ASSERT_TRUE(sendAll(fd, head));
  bool closed = false;
  std::string answer;
  // One byte every half second for at most 40 s; the server gives a head 10 s.
  for (int i = 0; i < 80 && !closed; ++i) {
    if (!sendAll(fd, "a")) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      closed = n <= 0 || !answer.empty();
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "the server kept a slow head open for 40 s";
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(noOutcomeYet());
}

// Sixteen connections are served at once; a seventeenth waits unanswered until one of them
// ends, and is then served.
TEST_F(Callback, ASeventeenthConnectionWaitsForAFreeSlot) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const int waiting = connectTo(port_);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(sendAll(waiting, "GET /favicon.ico HTTP/1.1\r\n\r\n"));
  pollfd p{waiting, POLLIN, 0};
  const bool answeredEarly = ::poll(&p, 1, 1000) > 0;
  // The idle ones are dropped after 10 s; on a machine this slow the check proves nothing.
  if (std::chrono::steady_clock::now() - began < 8s) {
    EXPECT_FALSE(answeredEarly) << "a seventeenth connection was served while sixteen were open";
  }
  ::close(idle.front());
  const std::string answer = readToEnd(waiting);
  EXPECT_EQ(statusOf(answer), 404) << answer;
  ::close(waiting);
  for (std::size_t i = 1; i < idle.size(); ++i) ::close(idle[i]);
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
  auto page = support::browse(fmt::format("http://127.0.0.1:{}/favicon.ico", port_));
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
  auto page = support::browse(callbackURL(query));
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
  auto page = support::browse(callbackURL(kGoodState + "&code=c&endpoint=" + net::queryEscape(devserver_.url())));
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
  auto page = support::browse(callbackURL(kGoodState));
  EXPECT_FALSE(page);
  auto port = findAvailablePort("127.0.0.1");
  ASSERT_TRUE(port);
  EXPECT_LE(*port, port_);
}

}  // namespace
}  // namespace auth
