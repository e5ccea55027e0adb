// Credential resolution as users meet it: through the prompt command of the
// built program against the substitute server.
#include "keyring/store.h"
#include "support/program_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>

namespace cli {
namespace {

using e2e::readFile;
using e2e::rfc3339FromNow;
using e2e::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

class Credentials : public e2e::DevServerTest {
 protected:
  // Writes a configuration whose current instance `name` signed in with the
  // given tokens (tokens in the file), plus an optional service-account token.
  void signedInConfig(const std::string& name, const e2e::SignIn& s, long long expiresIn,
                      const std::string& saToken = "") {
    std::string text =
        "current-instance: " + name + "\ninstances:\n    " + name + ":\n        url: " + server_->url() + "\n";
    if (!saToken.empty()) text += "        token: " + saToken + "\n";
    text += "        cli_token: " + s.token + "\n        cli_token_expires_at: \"" + rfc3339FromNow(expiresIn) +
            "\"\n        cli_refresh_token: " + s.refreshToken + "\n        cli_refresh_expires_at: \"" +
            s.refreshExpiresAt + "\"\n        api_endpoint: " + s.apiEndpoint + "\n";
    writeFile(configFile(), text);
  }

  std::string lastBearer() {
    auto sent = requestsTo("/a2a/agents/");
    return sent.empty() ? "" : sent.back().header("Authorization");
  }
};

TEST_F(Credentials, TokenCloseToExpiryIsRefreshedIntoTheFileWithoutKeychain) {
  auto s = signIn();
  signedInConfig("prod", s, 4 * 60);
  auto r = run({"prompt", "--json", "--no-stream", "hi"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(requestsTo("/auth/refresh").size(), 1u);
  std::string file = readFile(configFile());
  EXPECT_THAT(file, Not(HasSubstr(s.token)));
  EXPECT_THAT(file, Not(HasSubstr(s.refreshToken)));
  for (const char* key : {"cli_token: ", "cli_token_expires_at: ", "cli_refresh_token: ", "cli_refresh_expires_at: "})
    EXPECT_THAT(file, HasSubstr(key));
  EXPECT_THAT(lastBearer(), Not(HasSubstr(s.token)));
  EXPECT_THAT(requestsTo("/a2a/agents/").back().path, HasSubstr("/api/cli/v1/a2a/"));

  // The refreshed token is valid for an hour: the next run uses it unchanged.
  r = run({"prompt", "--json", "--no-stream", "again"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(requestsTo("/auth/refresh").size(), 1u);
}

TEST_F(Credentials, RefreshedTokensLandInTheKeychain) {
  if (!std::getenv("TA_TEST_KEYRING")) GTEST_SKIP() << "needs the test keyring (make test)";
  std::string name = "refresh-" + std::to_string(getpid());
  auto s = signIn();
  signedInConfig(name, s, 4 * 60);
  auto r = run({"prompt", "--json", "--no-stream", "hi"}, {}, true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string file = readFile(configFile());
  EXPECT_THAT(file, Not(HasSubstr("cli_token: ")));
  EXPECT_THAT(file, Not(HasSubstr("cli_refresh_token: ")));
  EXPECT_THAT(file, HasSubstr("cli_token_expires_at: "));
  auto store = keyring::Store::open();
  ASSERT_TRUE(store);
  auto token = store->getCLIToken(name);
  ASSERT_TRUE(token);
  EXPECT_EQ("Bearer " + *token, lastBearer());
  EXPECT_TRUE(store->getCLIRefreshToken(name));
  store->deleteAllForInstance(name);
}

TEST_F(Credentials, TokenWithTimeLeftIsUsedAsIs) {
  auto s = signIn();
  signedInConfig("prod", s, 6 * 60);
  auto r = run({"prompt", "--json", "--no-stream", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(requestsTo("/auth/refresh").empty());
  EXPECT_EQ(lastBearer(), "Bearer " + s.token);
}

TEST_F(Credentials, ExpiredTokenWithFailingRefreshFallsBack) {
  e2e::SignIn stale{"dead-token", "dead-refresh", "", rfc3339FromNow(3600), server_->url()};
  signedInConfig("prod", stale, -60);
  auto r = run({"prompt", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "❌ no authentication configured for instance; provide --token, set TESMIRO_SA_TOKEN, or run "
            "'tesmiro-assistant auth'\n");

  signedInConfig("prod", stale, -60, "sa-secret");
  r = run({"prompt", "--json", "--no-stream", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastBearer(), "Bearer sa-secret");
  EXPECT_THAT(requestsTo("/a2a/agents/").back().path, HasSubstr("/api/plugins/tesmiro-assistant-app/"));
}

// Several processes holding one sign-in whose token is due: refresh tokens are
// single-use, so they renew one at a time (a lock file) and the later ones
// take the tokens the first stored instead of spending the old refresh token
// again. Every command works and the server sees one refresh.
TEST_F(Credentials, ConcurrentProcessesRenewOneSignInOnce) {
  for (bool keychain : {false, true}) {
    SCOPED_TRACE(keychain ? "keychain" : "file");
    if (keychain && !std::getenv("TA_TEST_KEYRING")) continue;  // needs the test keyring (make test)
    server_->clearRequests();
    std::string name = keychain ? "shared-" + std::to_string(getpid()) : "shared";
    auto s = signIn();
    signedInConfig(name, s, -60);  // expired: every process must renew before its first request
    e2e::Background tunnel({"tunnel", "connect"}, cleanEnv(keychain), root_);
    std::vector<std::future<e2e::RunResult>> prompts;
    for (int i = 0; i < 3; ++i)
      prompts.push_back(std::async(std::launch::async, [&, i] {
        return run({"prompt", "--json", "--no-stream", "hi " + std::to_string(i)}, {}, keychain);
      }));
    for (auto& p : prompts) {
      auto r = p.get();
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_TRUE(server_->waitForRequests("/tunnel/poll", 1, std::chrono::seconds(15)));
    tunnel.signal(SIGINT);
    EXPECT_EQ(tunnel.wait(std::chrono::seconds(10)), 0) << tunnel.err();
    EXPECT_EQ(requestsTo("/auth/refresh").size(), 1u) << tunnel.err();
    EXPECT_THAT(tunnel.err(), Not(HasSubstr("token refresh failed")));
    EXPECT_THAT(tunnel.err(), Not(HasSubstr("persist")));
    // Every request after the renewal carried the one new token.
    std::string bearer = requestsTo("/tunnel/poll").back().header("Authorization");
    EXPECT_NE(bearer, "Bearer " + s.token);
    for (const auto& r : requestsTo("/a2a/agents/")) EXPECT_EQ(r.header("Authorization"), bearer);
    if (keychain) {
      auto store = keyring::Store::open();
      ASSERT_TRUE(store);
      EXPECT_EQ("Bearer " + *store->getCLIToken(name), bearer);
      store->deleteAllForInstance(name);
    }
  }
}

TEST_F(Credentials, PrecedenceOfFlagsEnvironmentAndInstance) {
  auto s = signIn();
  signedInConfig("prod", s, 3600, "sa-secret");
  // The service-account token from the environment skips the sign-in tokens.
  auto r = run({"prompt", "--json", "--no-stream", "hi"}, {{"TESMIRO_SA_TOKEN", "env-token"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastBearer(), "Bearer env-token");
  // TESMIRO_URL alone does not: the instance's own URL and CLI token are used.
  r = run({"prompt", "--json", "--no-stream", "hi"}, {{"TESMIRO_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastBearer(), "Bearer " + s.token);

  // Flags win without reading the configuration, even a broken one.
  writeFile(configFile(), "instances: [broken\n");
  r = run({"prompt", "--json", "--no-stream", "-u", server_->url(), "-t", "flag-token", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastBearer(), "Bearer flag-token");
  r = run({"prompt", "hi"});
  EXPECT_THAT(r.err, HasSubstr("❌ failed to load config: failed to parse config file: "));

  std::filesystem::remove(configFile());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const Case cases[] = {
      {{"prompt", "x"}, {}, "❌ tesmiro URL is required: provide --url, set TESMIRO_URL, or configure an instance\n"},
      {{"prompt", "-u", "http://x", "x"},
       {},
       "❌ tesmiro token is required: provide --token, set TESMIRO_SA_TOKEN, or configure an instance\n"},
      {{"prompt", "--instance", "missing", "x"}, {}, "❌ instance \"missing\" not found in config\n"},
  };
  for (const auto& c : cases) {
    r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace cli
