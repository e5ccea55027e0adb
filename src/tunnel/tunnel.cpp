#include "tunnel/tunnel.h"

#include "base/wire_json.h"
#include "config/config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tunnel {

using namespace std::chrono;
using base::LogAttr;

namespace {

// Sleeps until `when` or until stop is requested; false when stopped.
bool waitUntil(std::stop_token stop, steady_clock::time_point when) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

// How a failed result post is answered: posted again, taken as already
// answered, or given up.
enum class PostFailure { retry, alreadyAnswered, giveUp };

PostFailure classifyPostFailure(const base::Error& e) {
  if (e.code == base::Errc::cancelled) return PostFailure::giveUp;
  if (e.code != base::Errc::httpStatus) {
    // Transport errors: refused or cut connections, timeouts, unreadable bodies.
    return e.code == base::Errc::network || e.code == base::Errc::timedOut || e.code == base::Errc::io ||
                   e.code == base::Errc::unavailable
               ? PostFailure::retry
               : PostFailure::giveUp;
  }
  constexpr std::string_view kPrefix = "unexpected status ";
  auto at = e.message.find(kPrefix);
  if (at == std::string::npos) return PostFailure::giveUp;
  int status = std::atoi(e.message.c_str() + at + kPrefix.size());
  if (status == 409) return PostFailure::alreadyAnswered;
  if (status >= 500 && status <= 599) return PostFailure::retry;
  return PostFailure::giveUp;
}

}  // namespace

base::Result<std::string> marshalResult(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::fail(base::Errc::internal, e.what());
  }
  return base::compactJson(text);
}

Tunnel::Tunnel(base::Logger logger, cliservice::Client apiClient, std::shared_ptr<const tools::Registry> registry,
               TunnelOptions options)
    : logger_(std::move(logger)),
      apiClient_(std::move(apiClient)),
      registry_(std::move(registry)),
      timings_(options.timings),
      tokenExpiresAt_(options.tokenExpiresAt),
      refreshToken_(std::move(options.refreshToken)),
      onTokenRefreshed_(std::move(options.onTokenRefreshed)),
      coordinateRefresh_(std::move(options.coordinateRefresh)) {
  auto hash = cliservice::computeToolsHash(catalogue());
  if (hash) {
    toolsHash_ = std::move(*hash);
  } else {
    logger_.warn("failed to compute tools hash", {{"error", hash.error()}});
  }
}

std::vector<cliservice::MCPTool> Tunnel::catalogue() const {
  if (!registry_) return {};
  return registry_->toMCPTools();
}

TunnelStats Tunnel::stats() const { return TunnelStats{requestsHandled_.load(), errors_.load()}; }

bool Tunnel::isActive() const {
  return lastActivity_ && steady_clock::now() - *lastActivity_ < timings_.activityWindow;
}

base::Status Tunnel::run(std::stop_token stop) {
  logger_.info("tunnel started, polling for requests");
  // Posting a claimed request's answer is cut short only a moment after the
  // loop was told to stop, so that a request being answered at that moment
  // still gets its one answer while shutdown stays prompt.
  std::stop_source postStop;
  postStop_ = postStop.get_token();
  std::jthread graceTimer([&, stop](std::stop_token self) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::stop_callback wake(self, [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return self.stop_requested(); });
    if (self.stop_requested()) return;
    cv.wait_for(lock, timings_.finalPostTimeout, [&] { return self.stop_requested(); });
    postStop.request_stop();
  });
  milliseconds period = timings_.idlePeriod;
  // A ticker: ticks at a fixed phase; a poll that outlasts the period is
  // followed by one tick at once, the missed ones are dropped.
  auto nextTick = steady_clock::now() + period;
  // After every poll the period follows the activity: 500 ms while a request
  // arrived in the last 60 seconds, 5 s otherwise. (Comparing with the period
  // in use, not with the activity before the poll, also catches a request
  // delivered by the first poll and a window that ran out between polls.)
  auto adjustPeriod = [&] {
    milliseconds want = isActive() ? timings_.activePeriod : timings_.idlePeriod;
    if (want != period) {
      period = want;
      nextTick = steady_clock::now() + period;
    }
  };
  auto pollStarted = steady_clock::now();
  auto cycle = [&] {
    pollStarted = steady_clock::now();
    maybeRefreshToken(stop);
    bool brought = poll(stop);
    adjustPeriod();
    return brought;
  };
  // A poll that brought a request is followed by the next at once (no sooner
  // than burstInterval after its start) for as long as requests keep coming;
  // the first poll that brings none hands back to the ticker, one period on.
  bool burst = cycle();
  while (!stop.stop_requested()) {
    if (burst) {
      if (!waitUntil(stop, pollStarted + timings_.burstInterval)) break;
    } else {
      if (!waitUntil(stop, nextTick)) break;
      auto now = steady_clock::now();
      nextTick += period;
      if (nextTick <= now) nextTick = now + period - (now - nextTick) % period;
    }
    bool wasBurst = burst;
    burst = cycle();
    if (wasBurst) nextTick = steady_clock::now() + period;
  }
  logger_.info("tunnel stopping", {{"requests_handled", requestsHandled_.load()}, {"errors", errors_.load()}});
  return base::fail(base::Errc::cancelled, "context canceled");
}

void Tunnel::maybeRefreshToken(std::stop_token stop) {
  if (!tokenExpiresAt_ || refreshToken_.empty() || (!onTokenRefreshed_ && !coordinateRefresh_)) return;
  auto remaining = *tokenExpiresAt_ - system_clock::now();
  if (remaining >= timings_.refreshThreshold) return;
  logger_.info(
      "token expiring soon, refreshing",
      {{"expires_at", *tokenExpiresAt_}, {"remaining", duration_cast<nanoseconds>(round<seconds>(remaining))}});

  if (coordinateRefresh_) {
    coordinatedRenewal(stop, {});
    return;
  }

  auto resp = apiClient_.refreshToken(refreshToken_, stop, {});
  if (!resp) {
    logger_.warn("token refresh failed, continuing with current token", {{"error", resp.error()}});
    return;
  }
  apiClient_ = apiClient_.withToken(resp->token);
  if (auto t = config::parseRFC3339(resp->expiresAt)) tokenExpiresAt_ = *t;
  refreshToken_ = resp->refreshToken;
  if (auto st = onTokenRefreshed_(*resp); !st)
    logger_.warn("failed to persist refreshed token", {{"error", st.error()}});
  logger_.info("token refreshed successfully", {{"new_expires_at", resp->expiresAt}});
}

bool Tunnel::coordinatedRenewal(std::stop_token stop, const std::string& rejectedAccessToken) {
  auto outcome = coordinateRefresh_(rejectedAccessToken, refreshToken_, [&](const std::string& refreshToken) {
    return apiClient_.refreshToken(refreshToken, stop, {});
  });
  if (!outcome) {
    logger_.warn("token refresh failed, continuing with current token", {{"error", outcome.error()}});
    return false;
  }
  const cliservice::RefreshTokenResponse& tokens = outcome->tokens;
  apiClient_ = apiClient_.withToken(tokens.token);
  if (auto t = config::parseRFC3339(tokens.expiresAt)) tokenExpiresAt_ = *t;
  refreshToken_ = tokens.refreshToken;
  if (outcome->persistError) logger_.warn("failed to persist refreshed token", {{"error", *outcome->persistError}});
  if (outcome->adopted) {
    logger_.info("using token already refreshed by another process", {{"new_expires_at", tokens.expiresAt}});
  } else {
    logger_.info("token refreshed successfully", {{"new_expires_at", tokens.expiresAt}});
  }
  return true;
}

bool Tunnel::renewAfterUnauthorized(std::stop_token stop) {
  if (!coordinateRefresh_ || refreshToken_.empty() || stop.stop_requested()) return false;
  auto now = steady_clock::now();
  if (lastUnauthorizedRenewal_ && now - *lastUnauthorizedRenewal_ < timings_.unauthorizedRenewalGap) return false;
  lastUnauthorizedRenewal_ = now;
  logger_.info("token refused, refreshing");
  return coordinatedRenewal(stop, apiClient_.token());
}

bool Tunnel::poll(std::stop_token stop) {
  auto resp = apiClient_.poll(toolsHash_, stop, {});
  if (!resp) {
    if (stop.stop_requested()) return false;  // shutting down
    logger_.warn("failed to poll", {{"error", resp.error()}});
    ++errors_;
    if (resp.error().code == base::Errc::permission) renewAfterUnauthorized(stop);
    return false;
  }
  if (resp->sendTools) registerTools(stop);
  if (!resp->request) return false;
  lastActivity_ = steady_clock::now();
  handleRequest(stop, *resp->request);
  return true;
}

void Tunnel::registerTools(std::stop_token stop) {
  auto tools = catalogue();
  if (auto st = apiClient_.registerTools(tools, toolsHash_, stop, {}); !st) {
    if (stop.stop_requested()) return;  // shutting down: not a failure
    logger_.warn("failed to register tools", {{"error", st.error()}});
    ++errors_;
    return;
  }
  logger_.info("tools registered", {{"count", tools.size()}, {"hash", toolsHash_}});
}

void Tunnel::handleRequest(std::stop_token stop, const cliservice::PendingRequest& req) {
  logger_.info("received request", {{"id", req.id}, {"tool", req.tool}, {"action", req.action}});
  if (auto st = apiClient_.claim(req.id, stop, {}); !st) {
    if (stop.stop_requested()) return;  // shutting down: the request is left to expire
    logger_.warn("failed to claim request", {{"id", req.id}, {"error", st.error()}});
    ++errors_;
    return;
  }

  base::Result<nlohmann::ordered_json> result =
      registry_ ? registry_->execute(req.tool, req.action, req.input, stop, {})
                : base::Result<nlohmann::ordered_json>(base::fail(base::Errc::notFound, "unknown tool: " + req.tool));

  if (!result) {
    logger_.warn("tool execution failed",
                 {{"id", req.id}, {"tool", req.tool}, {"action", req.action}, {"error", result.error()}});
    ++errors_;
    postAnswer(stop, req, result.error().message, true);
    return;
  }
  auto text = marshalResult(*result);
  if (!text) {
    logger_.error("failed to marshal result", {{"id", req.id}, {"error", text.error()}});
    postAnswer(stop, req, "failed to marshal result: " + text.error().message, true);
    return;
  }
  if (!postAnswer(stop, req, *text, false)) {
    ++errors_;
    return;
  }
  ++requestsHandled_;
  logger_.info("request completed", {{"id", req.id}, {"tool", req.tool}, {"action", req.action}});
}

bool Tunnel::postAnswer(std::stop_token stop, const cliservice::PendingRequest& req, std::string_view payload,
                        bool isError) {
  const char* failedMessage = isError ? "failed to submit error" : "failed to submit result";
  // Until the request expires; a retry after that could only be refused.
  auto now = system_clock::now();
  auto expires = config::parseRFC3339(req.expiresAt).value_or(now + timings_.postRetryLimit);
  milliseconds pause = timings_.postRetryFirst;
  for (;;) {
    auto st = isError ? apiClient_.submitError(req.id, payload, postStop_, {})
                      : apiClient_.submitResult(req.id, payload, postStop_, {});
    if (st) return true;
    PostFailure failure = classifyPostFailure(st.error());
    // Refused for the token: worth another post once the token can change
    // (renewed here, or by another holder of the sign-in).
    if (st.error().code == base::Errc::permission && coordinateRefresh_) {
      renewAfterUnauthorized(stop);
      failure = PostFailure::retry;
    }
    // The server already has an answer: an earlier post got through and
    // only its reply was lost.
    if (failure == PostFailure::alreadyAnswered) return true;
    auto retryAt = system_clock::now() + pause;
    if (failure == PostFailure::giveUp || retryAt >= expires || stop.stop_requested()) {
      logger_.error(failedMessage, {{"id", req.id}, {"error", st.error()}});
      return false;
    }
    logger_.warn("answer not delivered, retrying",
                 {{"id", req.id}, {"error", st.error()}, {"retry_in", duration_cast<nanoseconds>(pause)}});
    if (!waitUntil(stop, steady_clock::now() + pause)) {
      logger_.error(failedMessage, {{"id", req.id}, {"error", st.error()}});
      return false;
    }
    pause = std::min(pause * 2, timings_.postRetryMax);
  }
}

}  // namespace tunnel
