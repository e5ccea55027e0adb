/*
 * Tests exchangeCodeForToken over real HTTP against two kinds of server. One is the devserver,
 * which runs a whole sign-in and answers the exchange; named scenarios make it refuse or
 * misanswer. The others are bare loopback servers whose responders return a fixed status, body and
 * headers. Each test checks either the returned data or the exact error text and code. The
 * redirect test counts the requests its target received, which shows that a refused redirect never
 * reaches it.
 */
#include "auth/exchange.h"

#include "auth/pkce.h"
#include "support/loopback_server.h"
#include "support/sign_in.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passes base::Deadline::none(), so only kExchangeTimeout bounds the call. The default stop_token
// has no stop source and can never be stopped.
base::Result<ExchangeResponse> exchange(const std::string& base, const std::string& code, const std::string& verifier,
                                        std::stop_token stop = {}) {
  return exchangeCodeForToken(base, code, verifier, stop, base::Deadline::none());
}

class Exchange : public ::testing::Test {
 protected:
  // An assertion in SetUp ends each test before its body if the devserver cannot start.
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  devserver::Server server_{devserver::Options{}};
  // Any verifier text works here, because signInRedirect is given its challenge; appending "x"
  // gives a verifier that no longer matches.
  const std::string verifier_ = "verifier-for-the-exchange-tests-0123456789abc";
};

TEST_F(Exchange, ReturnsTheTokensForACodeAndItsVerifier) {
  // Plays the browser through the devserver's sign-in with this challenge; an empty code means no
  // callback redirect came, and the location shows where the browser went instead.
  auto redirect = support::signInRedirect(server_, generateCodeChallenge(verifier_).value());
  ASSERT_FALSE(redirect.code.empty()) << redirect.location;
  auto got = exchange(redirect.endpoint, redirect.code, verifier_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, "success");
  EXPECT_FALSE(got->data.token.empty());
  EXPECT_FALSE(got->data.refreshToken.empty());
  EXPECT_FALSE(got->data.expiresAt.empty());
  EXPECT_FALSE(got->data.refreshExpiresAt.empty());
  EXPECT_FALSE(got->data.tenant.empty());
  EXPECT_FALSE(got->data.email.empty());
  EXPECT_EQ(got->data.apiEndpoint, server_.url());

  // The recorded requests show what went on the wire: a POST whose JSON body holds exactly the
  // code and the verifier, in that order, and no Authorization header.
  auto requests = server_.requests();
  auto sent = std::find_if(requests.begin(), requests.end(),
                           [](const auto& r) { return r.path == "/api/cli/v1/auth/exchange"; });
  ASSERT_NE(sent, requests.end());
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->header("Content-Type"), "application/json");
  EXPECT_EQ(sent->header("Authorization"), "");
  // Doubled braces are fmt's escapes for literal { and }.
  EXPECT_EQ(sent->body, fmt::format(R"({{"code":"{}","code_verifier":"{}"}})", redirect.code, verifier_));
}

TEST_F(Exchange, FailsOnTheServersRefusals) {
  auto redirect = support::signInRedirect(server_, generateCodeChallenge(verifier_).value());
  // The devserver compares this verifier with the challenge it saw during sign-in; they differ, so
  // it answers 400 and its JSON error body follows the colon.
  auto wrongVerifier = exchange(server_.url(), redirect.code, verifier_ + "x");
  ASSERT_FALSE(wrongVerifier);
  EXPECT_THAT(wrongVerifier.error().message, StartsWith("exchange returned status 400: {"));
  EXPECT_EQ(wrongVerifier.error().code, base::Errc::httpStatus);

  // A scenario stays set on server_ until another replaces it.
  server_.setScenario("exchange-403");
  auto denied = exchange(server_.url(), "any", verifier_);
  ASSERT_FALSE(denied);
  // The response body goes into the message as received, with its quotes and angle brackets left
  // as they are.
  EXPECT_EQ(denied.error().message,
            R"(exchange returned status 403: {"error":"access denied for this <tenant> & \"user\""})");

  server_.setScenario("exchange-no-endpoint");
  // A fresh sign-in is needed because each code is one-time.
  redirect = support::signInRedirect(server_, generateCodeChallenge(verifier_).value());
  auto noEndpoint = exchange(server_.url(), redirect.code, verifier_);
  ASSERT_FALSE(noEndpoint);
  EXPECT_EQ(noEndpoint.error().message, "exchange response missing api_endpoint");

  server_.setScenario("exchange-untrusted-endpoint");
  redirect = support::signInRedirect(server_, generateCodeChallenge(verifier_).value());
  auto untrusted = exchange(server_.url(), redirect.code, verifier_);
  ASSERT_FALSE(untrusted);
  // The reason from validateEndpointURL follows the prefix.
  EXPECT_EQ(untrusted.error().message,
            "exchange returned untrusted api_endpoint: endpoint must use HTTPS, got \"http\"");
}

TEST_F(Exchange, RefusesARedirectToAnUntrustedHost) {
  // In this scenario the exchange answer redirects to plain http. The refusal arrives wrapped in
  // the transport error, so the prefix and the reason are checked separately.
  server_.setScenario("exchange-redirect");
  auto got = exchange(server_.url(), "any", verifier_);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("exchange request failed: "));
  EXPECT_THAT(got.error().message,
              HasSubstr(": redirect to untrusted URL blocked: endpoint must use HTTPS, got \"http\""));
}

TEST(ExchangeRedirects, AreCheckedBeforeTheTargetIsContacted) {
  // For the followed case to succeed, validateEndpointURL must accept this plain-http loopback
  // api_endpoint.
  support::RecordingResponder targetReplies(200, R"({"data":{"token":"t","api_endpoint":"http://127.0.0.1:1"}})");
  support::LoopbackServer target(std::ref(targetReplies));
  struct Case {
    std::string location;
    bool followed;
  };
  // The same listener, reached as the loopback address (trusted) and as an
  // IPv4-mapped IPv6 address (which must be https on a trusted domain).
  const Case cases[] = {
      {fmt::format("http://[::ffff:127.0.0.1]:{}/api/cli/v1/auth/exchange", target.port()), false},
      {fmt::format("http://127.0.0.1:{}/api/cli/v1/auth/exchange", target.port()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // Each case gets a fresh redirector that answers 307 with the case's Location, so a followed
    // redirect re-sends the POST to the target.
    support::RecordingResponder redirector(307, "", {{"Location", c.location}});
    support::LoopbackServer first(std::ref(redirector));
    // Counting from this point keeps the cases independent of each other.
    const auto before = targetReplies.requests().size();
    auto got = exchange(first.url(), "code", "verifier");
    // The message is printed only on failure, because error() is only valid then.
    EXPECT_EQ(got.has_value(), c.followed) << (got ? "" : got.error().message);
    EXPECT_EQ(targetReplies.requests().size(), before + (c.followed ? 1 : 0));
    if (!c.followed) {
      EXPECT_THAT(got.error().message, HasSubstr("redirect to untrusted URL blocked: endpoint must use HTTPS"));
    }
  }
}

// Every body is served with status 200 and a JSON content type, so only parsing and the field
// checks can fail.
TEST(ExchangeAnswers, MissingOrMalformedFieldsFail) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The first case shows that a missing token is reported before the api_endpoint is looked at.
  // The third shows that a missing status is accepted and that an https host outside the trusted
  // domains is refused. In the last case the parser's own text follows the prefix.
  const Case cases[] = {
      {R"({"status":"success","data":{"api_endpoint":"https://x.tesmiro.net"}})", "exchange response missing token"},
      {R"({"status":"success","data":{"token":"t"}})", "exchange response missing api_endpoint"},
      {R"({"data":{"token":"t","api_endpoint":"https://cli.example.com"}})",
       "exchange returned untrusted api_endpoint: endpoint host \"cli.example.com\" is not a trusted Tesmiro domain"},
      {R"({"status":"success"})", "exchange response missing token"},
      {R"({"data":{"token":5}})", "failed to parse exchange response: \"token\" is not a string"},
      {R"(not json)", "failed to parse exchange response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    support::RecordingResponder replies(200, c.body, {{"Content-Type", "application/json"}});
    support::LoopbackServer server(std::ref(replies));
    auto got = exchange(server.url(), "code", "verifier");
    ASSERT_FALSE(got);
    // StartsWith lets the last case ignore the parser's wording.
    EXPECT_THAT(got.error().message, StartsWith(c.want));
  }
}

TEST(ExchangeAnswers, ACancelledExchangeEndsAtOnce) {
  // This server reads the request and then holds the connection for 20 seconds without answering,
  // less than kExchangeTimeout, so only the stop request can end the call early.
  support::LoopbackServer silent([](support::Connection& conn) {
    conn.readRequest();
    conn.pause(std::chrono::seconds(20));
  });
  std::stop_source stop;
  // The stop is requested only after the server has accepted the connection, so it lands while the
  // request is in flight.
  std::jthread canceller([&] {
    if (silent.waitForConnections(1, std::chrono::seconds(10))) stop.request_stop();
  });
  auto got = exchange(silent.url(), "code", "verifier", stop.get_token());
  ASSERT_FALSE(got);
  // The cancelled code survives the "exchange request failed" wrapping.
  EXPECT_EQ(got.error().code, base::Errc::cancelled);
  EXPECT_THAT(got.error().message, StartsWith("exchange request failed: "));
}

}  // namespace
}  // namespace auth
