#pragma once
// The tunnel loop: binds one server instance to the local tool registry.
//
// It polls the CLI service every 5 seconds (every 500 ms while a request
// arrived in the last 60 seconds), registers the tool catalogue when the
// server asks for it, claims each request, runs it through the registry and
// posts the result or the error. A poll that brought a request is followed by
// the next one at once, so a burst of tool calls is not served one per
// period; polls still start at least 50 ms apart, so a server that always has
// a request cannot make the loop spin. Shortly before the CLI access token expires
// it refreshes it and hands the new tokens to the owner's callback.
//
// A Tunnel is driven by exactly one thread, the one in run(); it reports only
// through its logger and two counters. No failure ends the loop; only the
// stop token does, and then within a few milliseconds, also while a poll is
// in flight.
#include "base/error.h"
#include "base/logger.h"
#include "cliservice/client.h"
#include "cliservice/refresh.h"
#include "tunnel/tools/registry.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tunnel {

// Persists refreshed tokens (the expiries as received).
using OnTokenRefreshed = std::function<base::Status(const cliservice::RefreshTokenResponse& tokens)>;

// How often the loop polls and when it refreshes; the defaults are the
// product's. Tests shorten them.
struct TunnelTimings {
  std::chrono::milliseconds idlePeriod{5000};
  std::chrono::milliseconds activePeriod{500};
  std::chrono::milliseconds activityWindow{60000};
  // While polls keep bringing requests: the shortest time from the start of
  // one poll to the start of the next (at most 20 polls a second).
  std::chrono::milliseconds burstInterval{50};
  std::chrono::milliseconds refreshThreshold{5 * 60 * 1000};
  // How long the answer to a claimed request may still be posted after the
  // loop was told to stop.
  std::chrono::milliseconds finalPostTimeout{500};
  // A result or error post that failed in transit or with a 5xx is tried
  // again after this pause, doubling up to postRetryMax, until the request
  // expires (postRetryLimit after the claim when its expiry is unknown).
  std::chrono::milliseconds postRetryFirst{1000};
  std::chrono::milliseconds postRetryMax{30000};
  std::chrono::milliseconds postRetryLimit{5 * 60 * 1000};
  // After a call refused for its token (401), the token is renewed at once
  // (with coordinateRefresh), at most once in this long.
  std::chrono::milliseconds unauthorizedRenewalGap{30000};
};

struct TunnelOptions {
  std::optional<std::chrono::system_clock::time_point> tokenExpiresAt{};  // nullopt: unknown
  std::string refreshToken{};
  OnTokenRefreshed onTokenRefreshed{};  // absent (and no coordinateRefresh): never refresh
  // When present, refreshes go through it (it stores the tokens itself) and
  // onTokenRefreshed is not called.
  cliservice::CoordinateRefresh coordinateRefresh{};
  TunnelTimings timings{};
};

struct TunnelStats {
  int requestsHandled = 0;
  int errors = 0;
};

class Tunnel {
 public:
  Tunnel(base::Logger logger, cliservice::Client apiClient, std::shared_ptr<const tools::Registry> registry,
         TunnelOptions options = {});

  // Runs until `stop` is requested; then returns the cancellation error
  // ("context canceled"). Call once.
  base::Status run(std::stop_token stop);

  // The counters; exact once run() has returned.
  TunnelStats stats() const;

  const std::string& toolsHash() const { return toolsHash_; }

 private:
  bool isActive() const;
  void maybeRefreshToken(std::stop_token stop);
  // Renews the token after the server refused it; false when it was not
  // renewed (no coordinator, too soon after the last such renewal, or failed).
  bool renewAfterUnauthorized(std::stop_token stop);
  // Renews through coordinateRefresh_ and takes the outcome; false on failure.
  bool coordinatedRenewal(std::stop_token stop, const std::string& rejectedAccessToken);
  // True when the poll brought a request (which has then been handled).
  bool poll(std::stop_token stop);
  void registerTools(std::stop_token stop);
  void handleRequest(std::stop_token stop, const cliservice::PendingRequest& request);
  // Posts a request's result (or error, when `isError`) until the server
  // takes it, answers that it has it (409) or no longer knows it (404), the
  // request expires or the loop stops. True when the server has an answer.
  bool postAnswer(std::stop_token stop, const cliservice::PendingRequest& request, std::string_view payload,
                  bool isError);
  std::vector<cliservice::MCPTool> catalogue() const;

  base::Logger logger_;
  cliservice::Client apiClient_;
  std::shared_ptr<const tools::Registry> registry_;
  TunnelTimings timings_;
  std::optional<std::chrono::steady_clock::time_point> lastActivity_;
  std::string toolsHash_;
  std::optional<std::chrono::system_clock::time_point> tokenExpiresAt_;
  std::string refreshToken_;
  OnTokenRefreshed onTokenRefreshed_;
  cliservice::CoordinateRefresh coordinateRefresh_;
  std::optional<std::chrono::steady_clock::time_point> lastUnauthorizedRenewal_;
  std::stop_token postStop_;  // see run()
  std::atomic<int> requestsHandled_{0};
  std::atomic<int> errors_{0};
};

// The JSON text posted for a tool's result: compact, with the server
// encoder's escaping; invalid UTF-8 becomes U+FFFD. Error: the codec's text.
base::Result<std::string> marshalResult(const nlohmann::ordered_json& value);

}  // namespace tunnel
