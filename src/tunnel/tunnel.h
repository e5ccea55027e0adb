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
#include "tunnel/client/client.h"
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
using OnTokenRefreshed = std::function<base::Status(const client::RefreshTokenResponse& tokens)>;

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
};

struct TunnelOptions {
  std::optional<std::chrono::system_clock::time_point> tokenExpiresAt{};  // nullopt: unknown
  std::string refreshToken{};
  OnTokenRefreshed onTokenRefreshed{};  // absent: never refresh
  TunnelTimings timings{};
};

struct TunnelStats {
  int requestsHandled = 0;
  int errors = 0;
};

class Tunnel {
 public:
  Tunnel(base::Logger logger, client::Client apiClient, std::shared_ptr<const tools::Registry> registry,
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
  // True when the poll brought a request (which has then been handled).
  bool poll(std::stop_token stop);
  void registerTools(std::stop_token stop);
  void handleRequest(std::stop_token stop, const client::PendingRequest& request);
  std::vector<client::MCPTool> catalogue() const;

  base::Logger logger_;
  client::Client apiClient_;
  std::shared_ptr<const tools::Registry> registry_;
  TunnelTimings timings_;
  std::optional<std::chrono::steady_clock::time_point> lastActivity_;
  std::string toolsHash_;
  std::optional<std::chrono::system_clock::time_point> tokenExpiresAt_;
  std::string refreshToken_;
  OnTokenRefreshed onTokenRefreshed_;
  std::stop_token postStop_;  // see run()
  std::atomic<int> requestsHandled_{0};
  std::atomic<int> errors_{0};
};

// The registry's catalogue in the CLI service client's records.
std::vector<client::MCPTool> convertMCPTools(const std::vector<tools::MCPTool>& tools);

// The JSON text posted for a tool's result: compact, with the server
// encoder's escaping; invalid UTF-8 becomes U+FFFD. Error: the codec's text.
base::Result<std::string> marshalResult(const nlohmann::ordered_json& value);

}  // namespace tunnel
