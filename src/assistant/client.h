#pragma once
// The program's handle on the hosted assistant: base URLs, the bearer token
// (refreshed on demand), a logger, and the A2A "message/stream" exchange.
#include "assistant/chats.h"
#include "assistant/types.h"
#include "base/deadline.h"
#include "base/error.h"
#include "net/http.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace assistant {

// Supplies a fresh access token, or an error. Called from any thread that
// asks the client for its token, possibly from several at once; a refresher
// must be safe for that. An error or an empty token keeps the previous one.
using TokenRefresher = std::function<base::Result<std::string>()>;

inline constexpr std::string_view kAgentID = "tesmiro_assistant_cli";
inline constexpr std::string_view kPluginAPIPath = "/api/plugins/tesmiro-assistant-app/resources/api/v1";
inline constexpr std::string_view kCLIAPIPath = "/api/cli/v1";
// Used when a timeout of zero or less is given.
inline constexpr int kDefaultTimeoutSeconds = 300;

struct StreamOptions {
  int timeout = 0;          // seconds; 0 or less means 300
  std::string contextID{};  // empty: a new conversation
  EventCallback onEvent{};  // may be empty
};

// Thread-safe: the token is guarded by a lock; everything else is fixed
// after construction (the logger is swapped under the lock too).
class Client {
 public:
  // `tesmiroURL` loses one trailing "/". With a non-empty `cliEndpoint` (a
  // CLI sign-in token) the base URL is that endpoint without one trailing "/"
  // + "/api/cli/v1"; otherwise the server URL + the plug-in API path.
  Client(std::string tesmiroURL, std::string token, std::string cliEndpoint, TokenRefresher refresher = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void setLogger(std::shared_ptr<Logger> logger);  // null restores the NopLogger
  std::shared_ptr<Logger> logger() const;
  const std::string& getBaseURL() const { return baseURL_; }
  const std::string& getTesmiroURL() const { return tesmiroURL_; }
  std::string getToken() { return freshToken(); }
  // Asks the refresher (when there is one) and keeps a non-empty token it
  // returns; a refresher error is swallowed. Returns the token in use.
  std::string freshToken();

  // Sends `message` (plus a time-context block) and reads the reply stream
  // to its end. Every approval is denied. Blocks; never fails (see result).
  StreamResult chat(std::string_view message, const StreamOptions& options, std::stop_token stop,
                    base::Deadline deadline);
  // As chat(), asking `handler` (may be null: deny) about approvals.
  StreamResult chatWithApproval(std::string_view message, const StreamOptions& options, ApprovalHandler* handler,
                                std::stop_token stop, base::Deadline deadline);

  // Conversation lookups against the client's base URL.
  base::Result<Chat> getChat(const std::string& id, std::stop_token stop, base::Deadline deadline);
  // getChat, with an error wrapped as "failed to validate context: ...".
  base::Status validateContext(const std::string& id, std::stop_token stop, base::Deadline deadline);

 private:
  std::string tesmiroURL_;
  std::string baseURL_;
  TokenRefresher refresher_;
  mutable std::mutex mu_;
  std::string token_;               // guarded by mu_
  std::shared_ptr<Logger> logger_;  // guarded by mu_
};

// "<context><time_iso_utc>…</time_iso_utc><time_iso_local>…</time_iso_local>
// <timezone>…</timezone></context>" for now.
std::string formatTimeContext();
// The same for a given instant (whole seconds), in the process's zone.
std::string formatTimeContextAt(std::chrono::system_clock::time_point when);
// The local zone's name: the zone named by TZ when it names one, "Local" for
// the system default, "UTC" when no zone can be found.
std::string timeZoneName();

// A random version 4 UUID, lower-case and hyphenated (36 characters), from
// the kernel's random source. Aborts the process if that source fails.
std::string newUUID();

// The HTTP client every request to the assistant API goes through (replies,
// approvals, conversations, the chat's streams), so that they share kept
// connections and TLS sessions instead of opening one per request.
// Thread-safe; lives until the process ends.
const net::HttpClient& apiHttpClient();

// The JSON-RPC "message/stream" request body for `text` in conversation
// `contextID`, sent both as the message's and the params' "contextId" (both
// left out when empty). Message id first, then request id.
base::Result<std::string> createMessageStreamRequest(std::string_view text, std::string_view contextID);

// Whether a message request names the program as its sender ("X-App-Source: cli").
// The prompt command's requests do; the chat's do not.
enum class AppSource { named, unnamed };

// The POST of one "message/stream" exchange: to `baseURL` without one trailing "/"
// + "/a2a/agents/" + `agentID`, with the createMessageStreamRequest body for `text`
// and `contextID`, JSON in, an event stream asked for, and `token` as the bearer.
// Fails as createMessageStreamRequest does.
base::Result<net::Request> createMessageStreamHTTPRequest(std::string_view baseURL, std::string_view agentID,
                                                          const std::string& token, std::string_view text,
                                                          std::string_view contextID, AppSource source);

// Posts the request to base + "/a2a/agents/" + agentID and reads the reply.
// Every failure is folded into the result and logged; the deadline derived
// from `timeoutSeconds` (300 when 0 or less) bounds the whole exchange.
// `logger` may be null (NopLogger), `handler` null (deny), `onEvent` empty.
StreamResult streamChatWithApproval(std::stop_token stop, base::Deadline deadline, const std::string& baseURL,
                                    const std::string& token, std::string_view agentID, std::string_view text,
                                    int timeoutSeconds, const std::string& contextID, const EventCallback& onEvent,
                                    Logger* logger, ApprovalHandler* handler);

}  // namespace assistant
