#pragma once
// Internal to the devserver: shared state of one server and small helpers.
// Every API (routes.h) uses it; it knows none of them.
#include "server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace devserver {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Prefixes under which the assistant API is served: the plug-in API of a
// service-account token and the CLI service.
inline constexpr const char* kPluginBase = "/api/plugins/tesmiro-assistant-app/resources/api/v1";
inline constexpr const char* kCLIBase = "/api/cli/v1";
// Where the endpoint scenarios point: plain http on an address that a resolver
// reads as IPv4 (8.8.8.8), which the program must refuse without contacting it.
inline constexpr const char* kUntrustedEndpoint = "http://134744072:8080";

struct ToolRequest {
  std::string id, tool, action;
  std::string input;  // JSON text
  std::string createdAt, expiresAt;
  Clock::time_point expires;
  enum class State { pending, claimed, done } state = State::pending;
  std::string result;  // JSON text, when done without error
  std::string error;
  int posts = 0;        // result or error posts that reached the handler, the refused ones included
  int lostReplies = 0;  // posts taken whose answer a "drop-after" fault cut off
};

struct ApprovalSlot {
  bool decided = false;
  bool approved = false;
};

struct ChatRecord {
  std::string id, name, category, source;
  Json messages = Json::array();
  // The "all-messages" response body for `messages`, kept so that a long conversation is
  // not encoded again for every request; none once a message was added. Shared with the
  // responses being sent from it, which a change to the conversation must not cut short.
  std::shared_ptr<const std::string> encoded{};
};

struct IssuedToken {
  std::string tenant, email;
  std::chrono::system_clock::time_point expires;
};

struct AuthCode {
  std::string challenge, device, scopes;
  Clock::time_point expires;
  bool used = false;
};

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)), server(makeServer()), http(*server), scenario(opts.scenario) {}

  Options opts;
  std::string tlsError;                     // why the TLS server could not be set up
  std::atomic<int> connections{0};          // accepted connections
  std::atomic<int> handshakes{0};           // TLS handshakes begun
  std::unique_ptr<httplib::Server> server;  // plain or TLS, after the options
  httplib::Server& http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;  // approvals decided, tool results, stop
  std::string scenario;        // guarded by mu
  std::deque<RecordedRequest> recorded;
  std::map<std::string, ToolRequest> toolRequests;
  std::vector<std::string> toolOrder;
  std::string registeredHash;
  Json registeredTools = Json::array();
  bool tunnelSeen = false;
  Clock::time_point lastPoll{};
  std::map<std::string, ApprovalSlot> approvals;
  std::map<std::string, ChatRecord> chats;
  std::map<std::string, IssuedToken> accessTokens;
  std::map<std::string, IssuedToken> refreshTokens;
  std::map<std::string, AuthCode> codes;
  // Faults of the tunnel calls ("poll", "tools", "claim", "result",
  // "refresh"): "http-NNN", "hang", "drop" or "slow-MS".
  std::map<std::string, std::string> tunnelFaults;
  // Scenario forced on the next `a2aFaultCount` message/stream calls.
  std::string a2aFault;
  int a2aFaultCount = 0;
  // The exchanges that took a forced scenario, oldest first (the newest 1000):
  // {"scenario", "text" (the user's text, without the time context)}.
  Json a2aFaultsTaken = Json::array();
  // Counters for the control interface: calls refused for their bearer token
  // (by call name), refreshes granted and refused.
  std::map<std::string, int> unauthorized;
  int refreshesGranted = 0;
  int refreshesRefused = 0;

  // The journal behind Options::stateFile; every change to tokens, tool
  // requests and conversations appends one line. Guarded by journalMu.
  std::mutex journalMu;
  std::FILE* journalFile = nullptr;
  // Reads the journal back (at start, before serving). Error: the file
  // cannot be read or opened for appending.
  base::Status restoreState();
  void journal(const Json& event);
  // Refuses a call for its bearer token: counts it and answers 401.
  void unauthorizedCall(const std::string& call, httplib::Response& res, bool envelope);
  // Appends a conversation message (caller holds mu).
  void addChatMessage(const std::string& id, const std::string& name, Json message);
  // A fault of the approval call: the decision is taken (the reply goes on),
  // but the answer is held until released and then carries this status; 0: none.
  int approvalFaultStatus = 0;
  unsigned approvalReleases = 0;  // counts releases of held approval answers

  std::unique_ptr<httplib::Server> makeServer();
  std::string url() const;
  void record(const httplib::Request& req);
  // The scenario for a request: header X-Devserver-Scenario, query
  // "scenario", or the server's current one.
  std::string scenarioFor(const httplib::Request& req) const;
  bool authorized(const httplib::Request& req);
  // Issues an access and a refresh token pair (caller holds no lock).
  Json issueTokens();
  // Waits (bounded by `timeout` and the server stopping) until `ready` holds
  // under the lock; `alive` is asked every slice and ends the wait when false.
  template <class Pred, class Alive>
  bool waitFor(Pred ready, std::chrono::milliseconds timeout, Alive alive);

  std::string addToolRequest(const std::string& tool, const std::string& action, const std::string& input);
  void seedChat(const std::string& id, int messages);
};

template <class Pred, class Alive>
bool Server::Impl::waitFor(Pred ready, std::chrono::milliseconds timeout, Alive alive) {
  auto until = Clock::now() + timeout;
  std::unique_lock lock(mu);
  while (!ready()) {
    auto now = Clock::now();
    if (stopping || now >= until) return false;
    cv.wait_for(lock, std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    lock.unlock();
    bool still = alive();
    lock.lock();
    if (!still) return false;
  }
  return true;
}

// A route handler: one of the API's named steps, given the server's state.
using Handler = void (*)(Server::Impl& s, const httplib::Request& req, httplib::Response& res);
// `handler` as the HTTP library calls it.
inline auto routeTo(Server::Impl& s, Handler handler) {
  return [&s, handler](const httplib::Request& req, httplib::Response& res) { handler(s, req, res); };
}

// Random lower-case hex of `bytes` random bytes.
std::string randomHex(int bytes);
std::string newID(const char* prefix);
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string base64url(const unsigned char* data, std::size_t len);
std::string sha256Base64url(const std::string& text);
// The user's text without the time-context blocks the program appends.
std::string withoutContext(std::string text);
void sendJSON(httplib::Response& res, int status, const Json& body);
// The status of an "http-NNN" scenario or fault; nullopt for other names.
std::optional<int> scriptedStatus(const std::string& scenario);
// The CLI service's error envelope: {"status":"error","error":message}.
void envelopeError(httplib::Response& res, int status, const std::string& message);
long long unixSeconds(std::chrono::system_clock::time_point t);
base::Result<Json> parseBody(const httplib::Request& req);
// A string member, or "" when absent or not a string (never throws).
std::string stringMember(const Json& j, const char* key);
// "pending", "claimed" or "done".
const char* stateName(ToolRequest::State state);

}  // namespace devserver
