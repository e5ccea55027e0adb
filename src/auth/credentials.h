#pragma once
// Which server and token a command uses: flags, then the environment, then the
// selected instance with its tokens in the configuration file or the keychain.
// CLI sign-in tokens that are about to expire are refreshed through the CLI
// service and written back at once (keychain first, else the file).
//
// The keychain is opened lazily, only when a lookup needs it, so commands that
// never need a stored token never touch D-Bus.
#include "base/error.h"
#include "cliservice/client.h"
#include "cliservice/refresh.h"
#include "config/config.h"
#include "keyring/store.h"

#include <filesystem>

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace auth {

// Opens the keychain on first use and remembers the outcome.
class LazyStore {
 public:
  // The open store, or nullptr when the keychain is unavailable.
  keyring::Store* get();

 private:
  bool tried_ = false;
  std::optional<keyring::Store> store_;
};

// Returns a current CLI access token, refreshing it when needed. Safe to call
// from any thread.
using TokenRefresher = std::function<base::Result<std::string>()>;

struct ResolvedCredentials {
  std::string tesmiroURL;
  std::string token;
  std::string apiEndpoint;        // non-empty exactly when `token` is a CLI access token
  TokenRefresher tokenRefresher;  // may be empty
};

// Arguments are the --url, --token and --instance values (empty when not given).
base::Result<ResolvedCredentials> resolveCredentials(const std::string& flagURL, const std::string& flagToken,
                                                     const std::string& flagInstance);

// False for an empty or invalid time; otherwise true when less than 5 minutes
// remain (a time already past included).
bool tokenNeedsRotation(std::string_view expiry);
// False for an empty or invalid time; otherwise true once the time has passed.
bool tokenIsExpired(std::string_view expiry);

// Refreshes the instance's CLI token through the CLI service and stores the new
// tokens; returns the new access token. `store` may be null (no keychain).
// The instance record is updated in memory and in the file `cfg` came from.
base::Result<std::string> refreshCLIToken(std::stop_token stop, config::Config& cfg, const std::string& name,
                                          config::Instance& instance, keyring::Store* store);

// Stores tokens refreshed elsewhere (by a tunnel): reloads the configuration
// and writes the four values (token, refresh token and their expiries),
// keychain first. Runs under the process-wide configuration lock; `lock`,
// when given and different, is held as well.
base::Status persistRefreshedTokens(const std::string& name, keyring::Store* store, std::mutex* lock,
                                    const cliservice::RefreshTokenResponse& tokens);

// Renews instance `name`'s CLI tokens for a holder of `heldRefreshToken`,
// one holder at a time: under an advisory lock on the file "refresh.lock" in
// the configuration directory (shared by every process and thread), it reads
// the stored tokens (configuration file, then keychain through `store`, which
// may be null) and uses them as they are when another holder has already
// renewed them and they are not due; otherwise it calls `refresh` with the
// newest stored refresh token and stores the result (keychain first, else the
// file). A refresh refused as invalid (401) is followed by one more look at
// the stored tokens, which are used when someone else renewed them meanwhile.
// `configPath` is the file to read and write; empty: the one load() picks.
// `rejectedAccessToken`, when not empty, is a token the server refused: the
// renewal is then due whatever the stored expiry says, and stored tokens are
// taken only when their access token is another one.
base::Result<cliservice::RefreshOutcome> refreshCoordinated(const std::string& name, keyring::Store* store,
                                                            const std::filesystem::path& configPath,
                                                            const std::string& heldRefreshToken,
                                                            const cliservice::RefreshCall& refresh,
                                                            const std::string& rejectedAccessToken = {});

// The instance's CLI access token: the configured value (references expanded),
// else the keychain item "cli-token:<name>", else empty.
std::string resolveCLIToken(const config::Instance& instance, const std::string& name, keyring::Store* store);
// The same for the refresh token ("cli-refresh-token:<name>").
std::string resolveCLIRefreshToken(const config::Instance& instance, const std::string& name, keyring::Store* store);
// True when the instance signed in through the browser: it has an API
// endpoint and a CLI access token in the file or the keychain.
bool hasCLIAuth(const config::Instance& instance, const std::string& name, LazyStore& store);

}  // namespace auth
