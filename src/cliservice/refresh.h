#pragma once
// Renewing the CLI token when several holders share one sign-in: the call
// that renews, and what a renewal brings back.
#include "base/error.h"
#include "cliservice/client.h"

#include <functional>
#include <optional>
#include <string>

namespace cliservice {

// The tokens to use after a refresh, and whether another holder of the same
// sign-in (a process or thread) had already renewed them and stored them.
struct RefreshOutcome {
  RefreshTokenResponse tokens;
  bool adopted = false;
  std::optional<base::Error> persistError{};  // the tokens could not be stored (they are still good)
};
// Sends the refresh call with the given refresh token.
using RefreshCall = std::function<base::Result<RefreshTokenResponse>(const std::string& refreshToken)>;
// Renews the tokens on behalf of a loop holding `heldRefreshToken`: may use
// tokens stored meanwhile by another holder instead of calling `refresh`,
// and stores what it got. Refresh tokens are single-use, so holders of one
// sign-in must renew one at a time and pick up each other's tokens.
// `rejectedAccessToken` is the access token the server just refused (401),
// empty when renewing because the token is due; stored tokens are taken only
// when they differ from it.
using CoordinateRefresh = std::function<base::Result<RefreshOutcome>(
    const std::string& rejectedAccessToken, const std::string& heldRefreshToken, const RefreshCall& refresh)>;

}  // namespace cliservice
