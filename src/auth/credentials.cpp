#include "auth/credentials.h"

#include "base/quote.h"
#include "cliservice/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace auth {
namespace {

using base::Errc;
using base::quote;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes refreshed tokens into an instance record: into the keychain when it
// takes both (the file then keeps only the expiries), else all four into the
// record. Returns nothing; the caller saves the file.
void storeTokens(config::Instance& instance, const std::string& name, keyring::Store* store,
                 const cliservice::RefreshTokenResponse& tokens) {
  const std::string& token = tokens.token;
  const std::string& refreshToken = tokens.refreshToken;
  instance.cliTokenExpiresAt = tokens.expiresAt;
  instance.cliRefreshExpiresAt = tokens.refreshExpiresAt;
  if (store) {
    bool tokenOK = static_cast<bool>(store->setCLIToken(name, token));
    bool refreshOK = static_cast<bool>(store->setCLIRefreshToken(name, refreshToken));
    if (tokenOK && refreshOK) {
      instance.cliToken.clear();
      instance.cliRefreshToken.clear();
      return;
    }
    // Never leave a half-updated pair in the keychain.
    if (tokenOK) (void)store->deleteCLIToken(name);
    if (refreshOK) (void)store->deleteCLIRefreshToken(name);
  }
  instance.cliToken = token;
  instance.cliRefreshToken = refreshToken;
}

std::optional<std::chrono::system_clock::time_point> expiryTime(std::string_view expiry) {
  if (expiry.empty()) return std::nullopt;
  return config::parseRFC3339(expiry);
}

// An advisory lock on "refresh.lock" in the configuration directory, held
// while the object lives. Every renewal of a sign-in's tokens, in any process
// or thread, takes it. Best effort: without the file, or when another holder
// keeps it longer than a refresh can take, the renewal goes ahead unlocked.
class RefreshLock {
 public:
  RefreshLock() {
    auto dir = config::homeConfigDir();
    if (!dir) return;
    std::error_code ec;
    if (!std::filesystem::exists(*dir, ec)) {
      std::filesystem::create_directories(*dir, ec);
      std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);
    }
    fd_ = ::open((*dir / "refresh.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // A holder is done within one refresh exchange (30 s) and a save.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RefreshLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;

 private:
  int fd_ = -1;
};

// The tokens of an instance as stored now, in the shape of a refresh answer.
cliservice::RefreshTokenResponse storedTokens(const config::Config& cfg, const std::string& name,
                                              keyring::Store* store) {
  cliservice::RefreshTokenResponse t;
  auto it = cfg.instances.find(name);
  if (it == cfg.instances.end()) return t;
  t.token = resolveCLIToken(it->second, name, store);
  t.refreshToken = resolveCLIRefreshToken(it->second, name, store);
  t.expiresAt = it->second.cliTokenExpiresAt;
  t.refreshExpiresAt = it->second.cliRefreshExpiresAt;
  return t;
}

// The shared state behind a refresher: the in-memory configuration, the
// instance name and the keychain, used from whichever thread sends a request.
struct RefresherState {
  std::mutex mu;
  config::Config cfg;
  std::string name;
  LazyStore store;
};

}  // namespace

keyring::Store* LazyStore::get() {
  if (!tried_) {
    tried_ = true;
    auto opened = keyring::Store::open();
    if (opened) store_.emplace(std::move(*opened));
  }
  return store_ ? &*store_ : nullptr;
}

bool tokenNeedsRotation(std::string_view expiry) {
  auto when = expiryTime(expiry);
  return when && *when - std::chrono::system_clock::now() < std::chrono::minutes(5);
}

bool tokenIsExpired(std::string_view expiry) {
  auto when = expiryTime(expiry);
  return when && std::chrono::system_clock::now() > *when;
}

std::string resolveCLIToken(const config::Instance& instance, const std::string& name, keyring::Store* store) {
  std::string token = instance.resolvedCLIToken();
  if (!token.empty()) return token;
  if (store) {
    if (auto item = store->getCLIToken(name)) return *item;
  }
  return {};
}

std::string resolveCLIRefreshToken(const config::Instance& instance, const std::string& name, keyring::Store* store) {
  std::string token = instance.resolvedCLIRefreshToken();
  if (!token.empty()) return token;
  if (store) {
    if (auto item = store->getCLIRefreshToken(name)) return *item;
  }
  return {};
}

bool hasCLIAuth(const config::Instance& instance, const std::string& name, LazyStore& store) {
  if (instance.apiEndpoint.empty()) return false;
  if (!instance.resolvedCLIToken().empty()) return true;
  keyring::Store* s = store.get();
  return s && !resolveCLIToken(instance, name, s).empty();
}

base::Result<std::string> refreshCLIToken(std::stop_token stop, config::Config& cfg, const std::string& name,
                                          config::Instance& instance, keyring::Store* store) {
  if (instance.apiEndpoint.empty())
    return base::fail(Errc::invalidInput, fmt::format("instance {} missing API endpoint", quote(name)));
  std::string refreshToken = resolveCLIRefreshToken(instance, name, store);
  if (refreshToken.empty())
    return base::fail(Errc::invalidInput, fmt::format("instance {} missing refresh token", quote(name)));

  cliservice::Client client(instance.apiEndpoint, "");
  auto outcome = refreshCoordinated(name, store, cfg.path(), refreshToken,
                                    [&](const std::string& token) { return client.refreshToken(token, stop); });
  if (!outcome) return base::wrapped(outcome.error(), "failed to refresh CLI token");
  const auto& tokens = outcome->tokens;

  // The record in memory follows what is stored now: the file's four values,
  // or all four from the answer when the file no longer has the instance.
  instance.cliToken = tokens.token;
  instance.cliRefreshToken = tokens.refreshToken;
  instance.cliTokenExpiresAt = tokens.expiresAt;
  instance.cliRefreshExpiresAt = tokens.refreshExpiresAt;
  if (auto onDisk = config::loadFromPath(cfg.path())) {
    if (auto it = onDisk->instances.find(name); it != onDisk->instances.end()) {
      instance.cliToken = it->second.cliToken;
      instance.cliRefreshToken = it->second.cliRefreshToken;
      instance.cliTokenExpiresAt = it->second.cliTokenExpiresAt;
      instance.cliRefreshExpiresAt = it->second.cliRefreshExpiresAt;
    }
  }
  if (outcome->persistError) return base::wrapped(*outcome->persistError, "failed to save config after refresh");
  return tokens.token;
}

base::Result<cliservice::RefreshOutcome> refreshCoordinated(const std::string& name, keyring::Store* store,
                                                            const std::filesystem::path& configPath,
                                                            const std::string& heldRefreshToken,
                                                            const cliservice::RefreshCall& refresh,
                                                            const std::string& rejectedAccessToken) {
  RefreshLock lock;
  auto load = [&] { return configPath.empty() ? config::load() : config::loadFromPath(configPath); };
  // Stored tokens another holder renewed: a refresh token other than `spent`
  // with an access token beside it.
  auto renewedElsewhere = [&](const cliservice::RefreshTokenResponse& t, const std::string& spent) {
    return !t.refreshToken.empty() && t.refreshToken != spent && !t.token.empty();
  };

  std::string use = heldRefreshToken;
  if (auto cfg = load()) {
    // The caller renews because its copy is due; stored tokens that are not
    // were renewed by someone else since the caller read them.
    auto stored = storedTokens(*cfg, name, store);
    if (!stored.token.empty() && !stored.refreshToken.empty() && expiryTime(stored.expiresAt) &&
        !tokenNeedsRotation(stored.expiresAt) && (rejectedAccessToken.empty() || stored.token != rejectedAccessToken))
      return cliservice::RefreshOutcome{stored, true};
    if (!stored.refreshToken.empty()) use = stored.refreshToken;
  }

  auto resp = refresh(use);
  if (!resp) {
    // Refused: someone may have spent this refresh token and stored its
    // successor without taking the lock (a program of an older version).
    if (resp.error().code == Errc::permission) {
      if (auto cfg = load()) {
        auto stored = storedTokens(*cfg, name, store);
        if (renewedElsewhere(stored, use)) return cliservice::RefreshOutcome{stored, true};
      }
    }
    return std::unexpected(resp.error());
  }

  cliservice::RefreshOutcome outcome{*resp, false};
  std::lock_guard guard(config::configLock());
  auto cfg = load();
  if (!cfg) {
    outcome.persistError = base::wrap(cfg.error(), "failed to reload config");
    return outcome;
  }
  auto it = cfg->instances.find(name);
  if (it == cfg->instances.end()) return outcome;  // deleted meanwhile: nothing to write back
  storeTokens(it->second, name, store, *resp);
  if (auto st = cfg->save(); !st) outcome.persistError = st.error();
  return outcome;
}

base::Status persistRefreshedTokens(const std::string& name, keyring::Store* store, std::mutex* lock,
                                    const cliservice::RefreshTokenResponse& tokens) {
  std::unique_lock<std::mutex> outer;
  if (lock && lock != &config::configLock()) outer = std::unique_lock(*lock);
  std::lock_guard guard(config::configLock());
  auto cfg = config::load();
  if (!cfg) return base::wrapped(cfg.error(), "failed to reload config");
  auto instance = cfg->getInstance(name);
  if (!instance) return base::wrapped(instance.error(), fmt::format("instance {} not found in config", quote(name)));
  storeTokens(**instance, name, store, tokens);
  return cfg->save();
}

base::Result<ResolvedCredentials> resolveCredentials(const std::string& flagURL, const std::string& flagToken,
                                                     const std::string& flagInstance) {
  const std::string envURL = env("TESMIRO_URL");
  const std::string envToken = env("TESMIRO_SA_TOKEN");

  if (!flagURL.empty() && !flagToken.empty()) return ResolvedCredentials{flagURL, flagToken, "", nullptr};
  const std::string& someURL = !flagURL.empty() ? flagURL : envURL;
  const std::string& someToken = !flagToken.empty() ? flagToken : envToken;
  if (!someURL.empty() && !someToken.empty()) return ResolvedCredentials{someURL, someToken, "", nullptr};

  bool anyGiven = !flagURL.empty() || !flagToken.empty() || !envURL.empty() || !envToken.empty();
  auto loaded = config::load();
  if (!loaded && !anyGiven) return base::wrapped(loaded.error(), "failed to load config");
  // A named instance cannot be found without a readable configuration.
  if (!loaded && !flagInstance.empty()) return base::wrapped(loaded.error(), "failed to load config");

  auto state = std::make_shared<RefresherState>();
  if (loaded) state->cfg = std::move(*loaded);
  config::Config& cfg = state->cfg;

  config::Instance* instance = nullptr;
  std::string name;
  if (loaded && !flagInstance.empty()) {
    auto found = cfg.getInstance(flagInstance);
    if (!found) return std::unexpected(found.error());
    instance = *found;
    name = flagInstance;
  } else if (loaded && !cfg.currentInstance.empty()) {
    auto found = cfg.getCurrentInstance();
    if (!found) return std::unexpected(found.error());
    instance = *found;
    name = cfg.currentInstance;
  }

  if (!instance) {
    if (someURL.empty())
      return base::fail(Errc::invalidInput,
                        "tesmiro URL is required: provide --url, set TESMIRO_URL, or configure an instance");
    if (someToken.empty())
      return base::fail(Errc::invalidInput,
                        "tesmiro token is required: provide --token, set TESMIRO_SA_TOKEN, or configure an instance");
    return ResolvedCredentials{someURL, someToken, "", nullptr};
  }

  state->name = name;

  // Browser sign-in: use the CLI token unless a URL or token was given
  // explicitly. The keychain is only asked when the file has no token.
  if (!instance->apiEndpoint.empty() && flagURL.empty() && flagToken.empty() && envToken.empty()) {
    std::string cliToken = instance->resolvedCLIToken();
    if (cliToken.empty()) cliToken = resolveCLIToken(*instance, name, state->store.get());
    if (!cliToken.empty()) {
      std::string refreshToken = instance->resolvedCLIRefreshToken();
      if (refreshToken.empty()) refreshToken = resolveCLIRefreshToken(*instance, name, state->store.get());
      TokenRefresher refresher;
      if (loaded && !name.empty() && !refreshToken.empty()) {
        refresher = [state]() -> base::Result<std::string> {
          std::lock_guard lock(state->mu);
          auto inst = state->cfg.getInstance(state->name);
          if (!inst) return std::unexpected(inst.error());
          if (tokenNeedsRotation((*inst)->cliTokenExpiresAt))
            return refreshCLIToken({}, state->cfg, state->name, **inst, state->store.get());
          std::string token = (*inst)->resolvedCLIToken();
          if (token.empty()) token = resolveCLIToken(**inst, state->name, state->store.get());
          if (!token.empty()) return token;
          return base::fail(Errc::permission, "no valid CLI token available after resolution");
        };
      }
      if (refresher && tokenNeedsRotation(instance->cliTokenExpiresAt)) {
        std::lock_guard lock(state->mu);
        auto fresh = refreshCLIToken({}, cfg, name, *instance, state->store.get());
        if (fresh) return ResolvedCredentials{instance->resolvedURL(), *fresh, instance->apiEndpoint, refresher};
      }
      if (!tokenIsExpired(instance->cliTokenExpiresAt))
        return ResolvedCredentials{instance->resolvedURL(), cliToken, instance->apiEndpoint, refresher};
    }
  }

  // Service-account token.
  std::string saToken = instance->resolvedToken();
  if (saToken.empty() && someToken.empty()) {
    if (keyring::Store* store = state->store.get()) {
      if (auto item = store->getInstanceToken(name)) saToken = *item;
    }
  }
  std::string token = !someToken.empty() ? someToken : saToken;
  if (token.empty())
    return base::fail(Errc::permission,
                      "no authentication configured for instance; provide --token, set TESMIRO_SA_TOKEN, or run "
                      "'tesmiro-assistant auth'");
  std::string url = !someURL.empty() ? someURL : instance->resolvedURL();
  return ResolvedCredentials{url, token, "", nullptr};
}

}  // namespace auth
