#pragma once
// A local stand-in for the Tesmiro server: the assistant's A2A stream,
// approvals, conversation lookups, the CLI service (tunnel poll, tool
// registration, claim, result, token refresh, code exchange) and the sign-in
// page. Replies follow scenarios (see --help of tesmiro-devserver). Binds
// 127.0.0.1 only. Usable in-process from tests or through the executable.
#include "base/error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

struct Options {
  int port = 0;  // 0: any free port
  std::string scenario = "default";
  // Accepted bearer token besides the ones the server issues; empty: any
  // non-empty bearer token is accepted.
  std::string token{};
  int tokenTTLSeconds = 3600;  // lifetime of issued CLI access tokens
  // Pause between streamed reply chunks of the default scenario.
  std::chrono::milliseconds chunkDelay{120};
  bool logRequests = false;  // one line per request on stderr
  // Serve HTTPS with this PEM certificate (chain) and private key; both empty:
  // plain HTTP.
  std::string tlsCert{};
  std::string tlsKey{};
  // How long a kept connection may wait for its next request.
  int keepAliveSeconds = 5;
  // Keeps issued tokens, queued and claimed tool requests and conversations
  // in this file (an append-only journal of JSON lines) and reads them back at
  // start, so a server started again on the same file carries on. Empty: kept
  // in memory only.
  std::string stateFile{};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;  // case-insensitive; empty if absent
};

// The scenario names the server knows, in the order --help lists them.
const std::vector<std::pair<std::string, std::string>>& scenarios();

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and serves on a background thread.
  base::Status start();
  // Stops serving: streams in progress end, threads are joined. Idempotent.
  void stop();
  // True once stop() ran or POST /_dev/shutdown arrived.
  bool stopRequested() const;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>", or "https://..." with TLS

  // Connections accepted and TLS handshakes begun since start().
  int connections() const;
  int handshakes() const;

  // The same as the control endpoints, for in-process use.
  void setScenario(const std::string& name);
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Queues a tool request for the tunnel; returns its id.
  std::string addToolRequest(const std::string& tool, const std::string& action, const std::string& inputJSON);

  // Stores (or replaces) conversation `id` with `messages` entries, alternately from the
  // user and the assistant, for resuming long conversations.
  void seedChat(const std::string& id, int messages);

  // Makes one tunnel call misbehave until cleared with an empty fault. Calls:
  // "poll", "tools", "claim", "result", "refresh". Faults: "http-NNN" (that
  // status with a JSON error body), "hang" (headers, then nothing until the
  // client leaves), "drop" (headers, then the connection is cut), "drop-after"
  // (result only: the post is taken, then the connection is cut), "slow-MS"
  // (the normal answer after MS milliseconds).
  void setTunnelFault(const std::string& call, const std::string& fault);

  // The next `count` A2A "message/stream" calls play scenario `name` instead
  // of their own (e.g. "cut", "hang", "http-500"); count 0 clears it.
  void setA2AFault(const std::string& name, int count);
  // Makes the approval call fail late: a decision is still taken, so the reply
  // goes on, but its answer is held until releaseApprovals() (or 60 s, or the
  // server stops) and then has status `status`. 0 clears the fault.
  void setApprovalFault(int status);
  void releaseApprovals();

  // A queued tool request as the tunnel left it.
  struct ToolOutcome {
    std::string state;   // "pending", "claimed" or "done"
    std::string result;  // JSON text of the posted result, if any
    std::string error;   // the posted error, if any
    int posts = 0;       // result or error posts that reached the server, the refused ones included
  };
  std::optional<ToolOutcome> toolOutcome(const std::string& id) const;
  // Waits until the request has its result or error; nullopt on timeout.
  std::optional<ToolOutcome> waitForToolOutcome(const std::string& id, std::chrono::milliseconds timeout);
  // Waits until at least `n` recorded requests have a path containing `part`.
  bool waitForRequests(const std::string& part, std::size_t n, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
