#pragma once
// The code exchange: the one-time authorization code and the PKCE verifier
// go to the CLI service, which answers with the tokens.
#include "base/deadline.h"
#include "base/error.h"

#include <chrono>
#include <stop_token>
#include <string>

namespace auth {

// The exchange answer's "data".
struct ExchangeData {
  std::string token;
  std::string tenant;
  std::string email;
  std::string expiresAt;  // RFC 3339, as received
  std::string apiEndpoint;
  std::string refreshToken;
  std::string refreshExpiresAt;
};

struct ExchangeResponse {
  std::string status;  // not examined
  ExchangeData data;
};

inline constexpr std::chrono::seconds kExchangeTimeout{30};

// POSTs {"code", "code_verifier"} to base + "/api/cli/v1/auth/exchange",
// without credentials, within kExchangeTimeout (or `deadline` when earlier).
// A redirect is followed only to a scheme and host that validateEndpointURL
// accepts. Errors: "exchange request failed: %w" (transport, cancellation or
// a refused redirect: "redirect to untrusted URL blocked: %w"),
// "failed to read exchange response: %w", "exchange returned status %d: %s",
// "failed to parse exchange response: %w", "exchange response missing token",
// "exchange response missing api_endpoint", "exchange returned untrusted
// api_endpoint: %w" (an api_endpoint that validateEndpointURL refuses).
base::Result<ExchangeResponse> exchangeCodeForToken(const std::string& base, const std::string& code,
                                                    const std::string& verifier, std::stop_token stop,
                                                    base::Deadline deadline);

}  // namespace auth
