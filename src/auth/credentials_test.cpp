#include "auth/credentials.h"

#include "auth/exchange.h"
#include "auth/pkce.h"
#include "devserver/server.h"
#include "support/scoped.h"
#include "support/sign_in.h"
#include "support/times.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace auth {
namespace {

using support::rfc3339FromNow;

TEST(TokenExpiry, RotationAndExpiryRules) {
  struct Case {
    std::string expiry;
    bool rotate, expired;
  };
  const Case cases[] = {
      {"", false, false},
      {"not a time", false, false},
      {rfc3339FromNow(4 * 60), true, false},
      {rfc3339FromNow(6 * 60), false, false},
      {rfc3339FromNow(-10), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    EXPECT_EQ(tokenNeedsRotation(c.expiry), c.rotate);
    EXPECT_EQ(tokenIsExpired(c.expiry), c.expired);
  }
}

// One signed-in instance "work" in a configuration file of its own (no
// keychain), against a substitute server that takes only the tokens it issued.
class CoordinatedRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.token = "only-issued";
    server_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(server_->start());
    setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
    path_ = dir_.path() / "config.yaml";
    auto verifier = generateCodeVerifier();
    ASSERT_TRUE(verifier);
    auto redirect = support::signInRedirect(*server_, generateCodeChallenge(*verifier).value());
    auto exchanged = exchangeCodeForToken(server_->url(), redirect.code, *verifier, {}, {});
    ASSERT_TRUE(exchanged) << exchanged.error().message;
    const ExchangeData& d = exchanged->data;
    held_ = d.refreshToken;
    store({d.token, d.refreshToken, "", "", rfc3339FromNow(60), d.refreshExpiresAt});
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // Writes the instance's tokens as another holder would have stored them.
  void store(const cliservice::RefreshTokenResponse& t) {
    config::Config cfg = *config::loadFromPath(path_);
    config::Instance& inst = cfg.instances["work"];
    inst.url = server_->url();
    inst.apiEndpoint = server_->url();
    inst.cliToken = t.token;
    inst.cliRefreshToken = t.refreshToken;
    inst.cliTokenExpiresAt = t.expiresAt;
    inst.cliRefreshExpiresAt = t.refreshExpiresAt;
    ASSERT_TRUE(cfg.save());
  }
  config::Instance stored() { return config::loadFromPath(path_)->instances.at("work"); }

  // The real refresh call, counted.
  cliservice::RefreshCall refreshCall() {
    return [this](const std::string& refreshToken) {
      ++calls_;
      return cliservice::Client(server_->url(), "").refreshToken(refreshToken, {});
    };
  }

  support::TempDir dir_{"ta-refresh"};
  std::filesystem::path path_;
  std::unique_ptr<devserver::Server> server_;
  std::string held_;
  std::atomic<int> calls_{0};
};

// The first holder renews and stores; a second holder still holding the
// spent refresh token finds the stored tokens renewed and takes them without
// asking the server, so neither is refused.
TEST_F(CoordinatedRefresh, SecondHolderTakesTheTokensTheFirstRenewed) {
  auto first = refreshCoordinated("work", nullptr, path_, held_, refreshCall());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->adopted);
  EXPECT_FALSE(first->persistError);
  EXPECT_EQ(stored().cliRefreshToken, first->tokens.refreshToken);
  EXPECT_EQ(stored().cliTokenExpiresAt, first->tokens.expiresAt);

  auto second = refreshCoordinated("work", nullptr, path_, held_, refreshCall());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->adopted);
  EXPECT_EQ(second->tokens.token, first->tokens.token);
  EXPECT_EQ(second->tokens.refreshToken, first->tokens.refreshToken);
  EXPECT_EQ(calls_, 1);
}

// A holder that renews while the stored tokens are due uses the newest stored
// refresh token, not the one it holds.
TEST_F(CoordinatedRefresh, DueStoredTokensAreRenewedWithTheNewestRefreshToken) {
  auto renewed = cliservice::Client(server_->url(), "").refreshToken(held_, {});
  ASSERT_TRUE(renewed);
  renewed->expiresAt = rfc3339FromNow(60);  // stored, and due again
  store(*renewed);
  auto out = refreshCoordinated("work", nullptr, path_, held_, refreshCall());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->adopted);
  EXPECT_NE(out->tokens.refreshToken, renewed->refreshToken);
  EXPECT_EQ(stored().cliRefreshToken, out->tokens.refreshToken);
}

// A token the server refused is renewed even when the stored expiry says it
// is good; stored tokens are taken only when they are not the refused ones.
TEST_F(CoordinatedRefresh, RefusedAccessTokenIsRenewedWhateverItsExpiry) {
  std::string token = stored().cliToken;
  store({token, held_, "", "", rfc3339FromNow(3600), stored().cliRefreshExpiresAt});
  auto out = refreshCoordinated("work", nullptr, path_, held_, refreshCall(), token);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->adopted);
  EXPECT_NE(out->tokens.token, token);
  EXPECT_EQ(calls_, 1);
  // Another holder refused the old token too, but finds the renewed one stored.
  auto second = refreshCoordinated("work", nullptr, path_, held_, refreshCall(), token);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->adopted);
  EXPECT_EQ(second->tokens.token, out->tokens.token);
  EXPECT_EQ(calls_, 1);
}

// Refused (401) because someone renewed in between without the lock: the
// stored tokens are read again and used. Refused with nothing new stored:
// the refusal is the outcome.
TEST_F(CoordinatedRefresh, RefusedRefreshLooksAgainAtTheStoredTokens) {
  cliservice::RefreshTokenResponse other;
  auto racing = [&](const std::string& refreshToken) {
    auto got = cliservice::Client(server_->url(), "").refreshToken(refreshToken, {});
    EXPECT_TRUE(got);
    other = *got;
    other.expiresAt = rfc3339FromNow(60);  // due, so only the second look takes it
    store(other);
    return refreshCall()(refreshToken);  // now spent: 401
  };
  auto out = refreshCoordinated("work", nullptr, path_, held_, racing);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->adopted);
  EXPECT_EQ(out->tokens.refreshToken, other.refreshToken);

  // The stored refresh token spent behind everyone's back: refused for good.
  ASSERT_TRUE(cliservice::Client(server_->url(), "").refreshToken(other.refreshToken, {}));
  auto refused = refreshCoordinated("work", nullptr, path_, other.refreshToken, refreshCall());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refresh failed: invalid or expired refresh token");
}

// Renewals wait for each other on the lock file: one taken by another
// process (here: this test, through flock) holds the renewal back until
// released.
TEST_F(CoordinatedRefresh, RenewalWaitsForTheLockFile) {
  auto dir = config::homeConfigDir();
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  int fd = ::open((*dir / "refresh.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::jthread renew([&] {
    auto out = refreshCoordinated("work", nullptr, path_, held_, refreshCall());
    EXPECT_TRUE(out);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_EQ(calls_, 0);
  ::close(fd);  // releases the lock
  renew.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace auth
