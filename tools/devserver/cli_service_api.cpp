// The CLI service of the devserver: the tunnel's poll, tool registration,
// claim and result calls, with the faults a test can set on each, and the
// token refresh and sign-in code exchange.
#include "routes.h"
#include "state.h"

#include <fmt/format.h>

#include <cstdlib>

namespace devserver {

namespace {

constexpr auto kTunnelHangLimit = std::chrono::minutes(2);  // a hung tunnel call ends by itself

// Announces a body and cuts the connection before any of it.
void dropConnection(httplib::Response& res) {
  // Announces 64 bytes, but the provider fails on its first call, so the connection closes with
  // none of them sent.
  res.set_content_provider(64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// Sends blank space now and then (allowed before a JSON value) to notice a
// client that left, and nothing else, until the hang limit.
void hang(Server::Impl& s, httplib::Response& res) {
  auto until = Clock::now() + kTunnelHangLimit;
  // Every 200 ms one space is written; a failed write or a stopping server ends the response with
  // false, and the keep-going check always returns true, so each wait ends only by time.
  res.set_chunked_content_provider("application/json", [&s, until](std::size_t, httplib::DataSink& sink) {
    while (Clock::now() < until) {
      s.waitFor([] { return false; }, std::chrono::milliseconds(200), [] { return true; });
      if (s.stopping || !sink.write(" ", 1)) return false;
    }
    sink.done();
    return true;
  });
}

// Applies the fault set for a tunnel call. True when the response is settled
// (a scripted status, a hang or a dropped connection); a slow answer only
// waits and returns false.
bool tunnelFault(Server::Impl& s, const std::string& call, httplib::Response& res) {
  std::string fault;
  {
    // The fault name is copied under the lock and applied after it is released, so slow waits and
    // hangs do not hold the lock.
    std::lock_guard lock(s.mu);
    auto it = s.tunnelFaults.find(call);
    if (it == s.tunnelFaults.end()) return false;
    fault = it->second;
  }
  if (auto code = scriptedStatus(fault)) {
    sendJSON(res, *code, Json{{"status", "error"}, {"error", fmt::format("scripted status {}", *code)}});
    return true;
  }
  if (fault.starts_with("slow-")) {
    // "slow-250" waits 250 ms and then lets the call go on normally; a non-numeric suffix gives 0
    // and no wait.
    int ms = std::atoi(fault.c_str() + 5);
    s.waitFor([] { return false; }, std::chrono::milliseconds(ms), [] { return true; });
    return false;
  }
  if (fault == "drop") {
    dropConnection(res);
    return true;
  }
  if (fault == "hang") {
    hang(s, res);
    return true;
  }
  // Any other name, "drop-after" included, leaves the call to go on here; postResult handles
  // "drop-after" itself.
  return false;
}

// The oldest pending request that has not expired, as the poll sends it;
// null when there is none (caller holds mu).
Json nextPendingRequest(Server::Impl& s) {
  // toolOrder keeps creation order; claimed, done and expired requests are skipped, and at most
  // one request goes out per poll.
  for (const auto& id : s.toolOrder) {
    auto& r = s.toolRequests[id];
    if (r.state != ToolRequest::State::pending || r.expires <= Clock::now()) continue;
    return Json{{"id", r.id},
                {"tool", r.tool},
                {"action", r.action},
                {"input", Json::parse(r.input, nullptr, false)},
                {"created_at", r.createdAt},
                {"expires_at", r.expiresAt}};
  }
  // Becomes JSON null in the poll's "request" field.
  return nullptr;
}

void poll(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  // Faults apply before the token check, so they also hit unauthorized calls.
  if (tunnelFault(s, "poll", res)) return;
  if (!s.authorized(req)) return s.unauthorizedCall("poll", res, true);
  auto body = parseBody(req);
  if (!body) return envelopeError(res, 400, body.error().message);
  std::string hash = stringMember(*body, "tools_hash");
  std::lock_guard lock(s.mu);
  s.tunnelSeen = true;
  // This poll time is what the assistant's tunnel freshness check reads.
  s.lastPoll = Clock::now();
  Json data = Json::object();
  data["request"] = nextPendingRequest(s);
  // True when nothing is registered yet or the hashes differ, for example a tunnel sending "a"
  // while "b" is registered.
  data["send_tools"] = s.registeredHash.empty() || hash != s.registeredHash;
  sendJSON(res, 200, Json{{"status", "success"}, {"data", data}});
}

void registerTools(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (tunnelFault(s, "tools", res)) return;
  if (!s.authorized(req)) return s.unauthorizedCall("tools", res, true);
  auto body = parseBody(req);
  if (!body) return envelopeError(res, 400, body.error().message);
  auto tools = body->find("tools");
  std::string hash = stringMember(*body, "tools_hash");
  // Both are required, so a successful registration never leaves registeredHash empty.
  if (tools == body->end() || !tools->is_array() || hash.empty()) {
    return envelopeError(res, 400, "expected tools (array) and tools_hash");
  }
  std::lock_guard lock(s.mu);
  // The new list replaces the whole registered set.
  s.registeredTools = *tools;
  s.registeredHash = hash;
  sendJSON(res, 200, Json{{"status", "success"}});
}

void claim(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (tunnelFault(s, "claim", res)) return;
  if (!s.authorized(req)) return s.unauthorizedCall("claim", res, true);
  std::lock_guard lock(s.mu);
  auto it = s.toolRequests.find(req.matches[1]);
  // Unknown and expired requests both get 404.
  if (it == s.toolRequests.end() || it->second.expires <= Clock::now()) {
    return envelopeError(res, 404, "request not found or expired");
  }
  // Any state other than pending, including a request whose result was already posted, gets 409.
  if (it->second.state != ToolRequest::State::pending) return envelopeError(res, 409, "request already claimed");
  // A claimed request is no longer offered by the poll.
  it->second.state = ToolRequest::State::claimed;
  s.journal(Json{{"e", "claimed"}, {"id", it->second.id}});
  sendJSON(res, 200, Json{{"status", "success"}});
}

void postResult(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (tunnelFault(s, "result", res)) return;
  if (!s.authorized(req)) return s.unauthorizedCall("result", res, true);
  auto body = parseBody(req);
  if (!body || !body->is_object()) return envelopeError(res, 400, "expected a JSON object");
  std::lock_guard lock(s.mu);
  auto it = s.toolRequests.find(req.matches[1]);
  if (it == s.toolRequests.end()) return envelopeError(res, 404, "request not found or expired");
  ToolRequest& r = it->second;
  // Counted before the duplicate check, so posts includes refused repeats.
  ++r.posts;
  s.journal(Json{{"e", "post"}, {"id", r.id}});
  if (r.state == ToolRequest::State::done) return envelopeError(res, 409, "result already posted");
  r.state = ToolRequest::State::done;
  // A string error wins over a result; the result is kept as its JSON text, and with neither the
  // request is done with both fields empty.
  if (auto e = body->find("error"); e != body->end() && e->is_string()) {
    r.error = e->get<std::string>();
  } else if (auto result = body->find("result"); result != body->end()) {
    r.result = result->dump();
  }
  s.journal(Json{{"e", "done"}, {"id", r.id}, {"result", r.result}, {"error", r.error}});
  // Wakes the assistant stream waiting for this tool result.
  s.cv.notify_all();
  // With "drop-after", the result is already recorded and waiters woken, but the client never sees
  // the success answer; lostReplies counts these.
  if (auto f = s.tunnelFaults.find("result"); f != s.tunnelFaults.end() && f->second == "drop-after") {
    // Taken, but the connection is cut before the answer.
    ++r.lostReplies;
    s.journal(Json{{"e", "lost-reply"}, {"id", r.id}});
    return dropConnection(res);
  }
  sendJSON(res, 200, Json{{"status", "success"}});
}

void refresh(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (tunnelFault(s, "refresh", res)) return;
  // No access token is checked here; the refresh token in the body is the credential.
  auto body = parseBody(req);
  if (!body) return envelopeError(res, 400, body.error().message);
  std::string token = stringMember(*body, "refresh_token");
  {
    std::lock_guard lock(s.mu);
    auto it = s.refreshTokens.find(token);
    if (it == s.refreshTokens.end() || it->second.expires <= std::chrono::system_clock::now()) {
      // Unknown and expired tokens both count as refused.
      ++s.refreshesRefused;
      return envelopeError(res, 401, "invalid or expired refresh token");
    }
    s.refreshTokens.erase(it);  // refresh tokens are single-use
    ++s.refreshesGranted;
    s.journal(Json{{"e", "refresh-used"}, {"token", token}});
  }
  sendJSON(res, 200, Json{{"status", "success"}, {"data", s.issueTokens()}});
}

// Takes a sign-in code: it must exist, be unused and unexpired, and match the
// verifier. Returns the error message when it does not.
std::optional<std::string> redeemCode(Server::Impl& s, const std::string& code, const std::string& verifier) {
  std::lock_guard lock(s.mu);
  auto it = s.codes.find(code);
  if (it == s.codes.end() || it->second.used || it->second.expires <= Clock::now()) {
    return "invalid or expired code";
  }
  // The verifier's SHA-256, base64url-encoded, must equal the stored challenge; a mismatch leaves
  // the code unused and still redeemable.
  if (sha256Base64url(verifier) != it->second.challenge) return "code_verifier does not match the code challenge";
  it->second.used = true;
  return std::nullopt;
}

void exchange(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  std::string sc = s.scenarioFor(req);
  // These scenarios are answered before the body is read, so no code is used up.
  if (sc == "exchange-403") return sendJSON(res, 403, Json{{"error", "access denied for this <tenant> & \"user\""}});
  if (sc == "exchange-redirect") {
    // 307 keeps the method and body if the client follows it.
    res.set_redirect("http://untrusted.example.invalid/api/cli/v1/auth/exchange", 307);
    return;
  }
  auto body = parseBody(req);
  if (!body) return envelopeError(res, 400, body.error().message);
  if (auto refused = redeemCode(s, stringMember(*body, "code"), stringMember(*body, "code_verifier"))) {
    return envelopeError(res, 400, *refused);
  }
  Json data = s.issueTokens();
  Json out = Json{{"token", data["token"]},
                  {"tenant", data["tenant"]},
                  {"email", data["email"]},
                  {"expires_at", data["expires_at"]},
                  {"api_endpoint", sc == "exchange-no-endpoint"          ? std::string()
                                   : sc == "exchange-untrusted-endpoint" ? std::string(kUntrustedEndpoint)
                                                                         : s.url()},
                  {"refresh_token", data["refresh_token"]},
                  {"refresh_expires_at", data["refresh_expires_at"]}};
  sendJSON(res, 200, Json{{"status", "success"}, {"data", out}});
}

}  // namespace

void registerCLIServiceRoutes(Server::Impl& s) {
  const std::string base = kCLIBase;
  // Every tunnel and auth route lives under the CLI base only.
  s.http.Post(base + "/tunnel/poll", routeTo(s, poll));
  s.http.Post(base + "/tunnel/tools", routeTo(s, registerTools));
  s.http.Post(base + "/tunnel/requests/([^/]+)/claim", routeTo(s, claim));
  s.http.Post(base + "/tunnel/requests/([^/]+)/result", routeTo(s, postResult));
  s.http.Post(base + "/auth/refresh", routeTo(s, refresh));
  s.http.Post(base + "/auth/exchange", routeTo(s, exchange));
}

}  // namespace devserver
