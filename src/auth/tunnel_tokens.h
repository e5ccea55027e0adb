#pragma once
// What one instance's tunnel needs from its sign-in: the CLI access token and,
// when the token can be renewed, the refresh token, the access token's expiry
// and a callback that stores renewed tokens. Shared by `tunnel connect` and
// the chat's own tunnel.
#include "auth/credentials.h"
#include "base/error.h"
#include "cliservice/refresh.h"
#include "config/config.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace auth {

// Stores renewed tokens (the expiries as received).
using PersistTokens = std::function<base::Status(const cliservice::RefreshTokenResponse& tokens)>;

struct TunnelTokens {
  std::string token;                                               // resolveCLIToken
  std::string refreshToken;                                        // resolveCLIRefreshToken
  std::optional<std::chrono::system_clock::time_point> expiresAt;  // cli_token_expires_at; nullopt: unknown
  // Set only when the expiry is known and a refresh token exists; without it
  // the tunnel never refreshes. Reloads the configuration and writes the four
  // values under the process-wide configuration lock, through the keychain
  // when `store` could be opened here (a fresh handle for each renewal, so an
  // idle tunnel holds no D-Bus connection). Thread-safe.
  PersistTokens persist;
  // Set together with `persist`: renews the tokens one holder at a time
  // across processes, picking up tokens another holder already renewed, and
  // stores them (see refreshCoordinated).
  cliservice::CoordinateRefresh coordinate;
};

// Looks the tokens up now, on the calling thread.
TunnelTokens tunnelTokens(const config::Instance& instance, const std::string& name, LazyStore& store);

}  // namespace auth
