// The devserver itself: its public interface, start and stop, and the
// routes of every API (routes.h) on the shared state (state.h).
#include "server.h"

#include "routes.h"
#include "state.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <thread>

namespace devserver {

namespace {

// Both characters go through unsigned char before std::tolower, since a negative char value there
// is undefined. Different lengths compare unequal without looking at the characters.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Shuts down the connections this process accepted on 127.0.0.1:`port`. The
// HTTP library would otherwise let a kept connection wait out its keep-alive
// time before a stop completes.
void shutDownAccepted(int port) {
  // The error_code overload of directory_iterator yields no entries instead of throwing if
  // /proc/self/fd cannot be read, so a stop then just waits for the connections as before.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    const std::string name = entry.path().filename().string();
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Only entries named by a whole decimal number are taken as descriptors.
    if (err != std::errc() || end != name.data() + name.size()) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Non-socket descriptors fail getsockname, and non-IPv4 sockets are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET) continue;
    // Both are in network byte order, so the port is converted with ntohs and the address compared
    // with htonl(INADDR_LOOPBACK).
    if (ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    // The listening socket has no peer; a connection of this process's own
    // clients has another local port.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// Every API call (not the control interface or the pages) is recorded, and an
// "http-NNN" scenario answers it before anything else.
httplib::Server::HandlerResponse answerScriptedStatus(Server::Impl& s, const httplib::Request& req,
                                                      httplib::Response& res) {
  // Control and sign-in page paths go on to their routes without being recorded here and are never
  // answered with a scripted status.
  if (req.path.starts_with("/_dev/")) return httplib::Server::HandlerResponse::Unhandled;
  if (req.path.starts_with("/a/")) return httplib::Server::HandlerResponse::Unhandled;
  // The scenario comes from s.scenarioFor(req). With "X-Devserver-Scenario: http-401", the reply
  // is status 401 with {"status":"error","error":"scripted status 401"}. The request is recorded
  // first so that tests still see it.
  if (auto code = scriptedStatus(s.scenarioFor(req))) {
    s.record(req);
    sendJSON(res, *code, Json{{"status", "error"}, {"error", fmt::format("scripted status {}", *code)}});
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// The pre-routing handler runs before every route, so an http-NNN scenario overrides all API
// routes. The route groups are registered after it.
void registerRoutes(Server::Impl& s) {
  s.http.set_pre_routing_handler(
      [&s](const httplib::Request& req, httplib::Response& res) { return answerScriptedStatus(s, req, res); });
  // The library's own per-request logging is replaced with a no-op.
  s.http.set_logger([](const httplib::Request&, const httplib::Response&) {});
  registerCLIServiceRoutes(s);
  registerSignInRoutes(s);
  registerDevControlRoutes(s);
  registerAssistantRoutes(s);
}

// Copies a tool request's state name, result, error and count of result posts into the public
// outcome type.
Server::ToolOutcome outcomeOf(const ToolRequest& r) {
  return Server::ToolOutcome{stateName(r.state), r.result, r.error, r.posts};
}

}  // namespace

// Header names compare without regard to case, and the first match wins. An absent header and an
// empty value both give an empty string.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Built once on first call; C++ makes that initialisation thread-safe. The order here is the order
// of the help listing.
const std::vector<std::pair<std::string, std::string>>& scenarios() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"default",
       "a helpful reply in a few Markdown chunks; a message that mentions \"tool\", \"approval\" or "
       "\"chart\" also gets a tool call (run through a connected tunnel), an approval request or a chart"},
      {"tool", "the default reply with a tool call"},
      {"approval", "the default reply with an approval request; waits for the decision"},
      {"approvals", "three approval requests at once; waits for every decision, then reports them"},
      {"chart", "the default reply with a \"chart.data\" artifact"},
      {"cut", "a working status and the first words of a reply, then the connection is cut mid-stream"},
      {"hang", "sends the stream headers, then nothing (keep-alive comments only) until the client leaves"},
      {"http-NNN", "answers every API call with status NNN and a short JSON body, e.g. http-401, http-500"},
      {"rpc-error", "a task snapshot, then a JSON-RPC error object"},
      {"json-error", "status 200 with a plain JSON-RPC error response (application/json) instead of a stream"},
      {"failed", "one message, then a final \"failed\" status; the body then ends"},
      {"canceled", "a working status, then a final \"canceled\" status"},
      {"no-final", "message chunks, then the end of the body without any status"},
      {"long", "a long stream of small message chunks without pauses (query \"chunks\", default 2000)"},
      {"slow", "the default reply with one second between chunks"},
      {"split", "the default reply written a few bytes at a time, splitting lines"},
      {"huge-line", "one 2 MiB data line"},
      {"auth-deny", "the sign-in page sends the browser back with error=access_denied"},
      {"exchange-403", "the code exchange answers 403 with a JSON body"},
      {"exchange-redirect", "the code exchange redirects to an untrusted host"},
      {"exchange-no-endpoint", "the code exchange answers without api_endpoint"},
      {"auth-bad-endpoint", "the sign-in page sends the browser back with an untrusted endpoint"},
      {"exchange-untrusted-endpoint", "the code exchange answers with an untrusted api_endpoint"},
  };
  return list;
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// A second stop() finds the thread no longer joinable and the journal file null, so stop()
// followed by destruction does not join or close twice.
Server::~Server() { stop(); }

base::Status Server::start() {
  Impl& s = *impl_;
  // is_valid() is false when the HTTP server could not be set up, e.g. with unusable TLS files.
  // tlsError carries the reason when there is one.
  if (!s.http.is_valid()) {
    return base::fail(base::Errc::invalidInput, s.tlsError.empty() ? "cannot set up TLS" : s.tlsError);
  }
  if (!s.opts.stateFile.empty()) {
    // State is restored before routes are registered and the port is bound, so no request sees a
    // half-loaded state. A failed restore returns without listening.
    if (auto st = s.restoreState(); !st) return st;
  }
  registerRoutes(s);
  s.http.set_keep_alive_timeout(s.opts.keepAliveSeconds);
  // As production servers do, a kept connection serves many requests.
  s.http.set_keep_alive_max_count(1000);
  // A connection is given 10 seconds to deliver a request.
  s.http.set_read_timeout(10);
  // Small replies go out at once instead of waiting for the client's
  // delayed acknowledgement of the previous segment.
  s.http.set_tcp_nodelay(true);
  if (s.opts.port == 0) {
    // With port 0 the system picks a free port, and s.port keeps the actual one for url() and
    // shutDownAccepted.
    s.port = s.http.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) return base::fail(base::Errc::unavailable, "cannot listen on 127.0.0.1");
  } else {
    if (!s.http.bind_to_port("127.0.0.1", s.opts.port)) {
      return base::fail(base::Errc::unavailable, fmt::format("cannot listen on 127.0.0.1:{}", s.opts.port));
    }
    s.port = s.opts.port;
  }
  // The thread captures the state by reference; the destructor's stop() joins it before impl_ is
  // destroyed.
  s.thread = std::thread([&s] { s.http.listen_after_bind(); });
  // The HTTP server ignores stop() until its accept loop runs, so a stop right
  // after start would hang: wait (bounded) until it is listening.
  for (int i = 0; i < 2500 && !s.http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  // The flag and notify_all wake every handler waiting on cv before the HTTP server is stopped, so
  // join does not wait on them.
  s.stopping = true;
  s.cv.notify_all();
  s.http.stop();
  if (s.thread.joinable()) {
    // Connections are shut down before join so that a kept-alive connection does not hold the stop
    // for its keep-alive time.
    shutDownAccepted(s.port);
    s.thread.join();
  }
  // The journal is closed under journalMu, and the pointer is set to null so a later stop does not
  // close it again.
  std::lock_guard lock(s.journalMu);
  if (s.journalFile) std::fclose(s.journalFile);
  s.journalFile = nullptr;
}

bool Server::stopRequested() const { return impl_->stopping; }
int Server::port() const { return impl_->port; }
int Server::connections() const { return impl_->connections; }
int Server::handshakes() const { return impl_->handshakes; }
std::string Server::url() const { return impl_->url(); }

void Server::setScenario(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->scenario = name;
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}

void Server::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

void Server::seedChat(const std::string& id, int messages) { impl_->seedChat(id, messages); }

std::string Server::addToolRequest(const std::string& tool, const std::string& action, const std::string& inputJSON) {
  return impl_->addToolRequest(tool, action, inputJSON);
}

void Server::setA2AFault(const std::string& name, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->a2aFault = name;
  // Clearing the fault name also zeroes the count, whatever count is passed.
  impl_->a2aFaultCount = name.empty() ? 0 : count;
}

void Server::setApprovalFault(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->approvalFaultStatus = status;
}

void Server::releaseApprovals() {
  std::lock_guard lock(impl_->mu);
  // The release is counted rather than flagged, and notify_all wakes the threads waiting on cv so
  // they see the new count.
  ++impl_->approvalReleases;
  impl_->cv.notify_all();
}

void Server::setTunnelFault(const std::string& call, const std::string& fault) {
  std::lock_guard lock(impl_->mu);
  // An empty fault removes the entry for that call; otherwise the call's fault is replaced.
  if (fault.empty()) {
    impl_->tunnelFaults.erase(call);
  } else {
    impl_->tunnelFaults[call] = fault;
  }
}
// Returns a copy taken under the lock, or nullopt for an unknown id.
std::optional<Server::ToolOutcome> Server::toolOutcome(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->toolRequests.find(id);
  if (it == impl_->toolRequests.end()) return std::nullopt;
  return outcomeOf(it->second);
}

std::optional<Server::ToolOutcome> Server::waitForToolOutcome(const std::string& id,
                                                              std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  bool done = s.waitFor(
      [&] {
        auto it = s.toolRequests.find(id);
        return it != s.toolRequests.end() && it->second.state == ToolRequest::State::done;
      },
      timeout, [] { return true; });
  // Not done within the timeout, or an unknown id, gives nullopt. Otherwise the outcome is read
  // again under a fresh lock.
  if (!done) return std::nullopt;
  return toolOutcome(id);
}

bool Server::waitForRequests(const std::string& part, std::size_t n, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  return s.waitFor(
      [&] {
        std::size_t c = 0;
        // Counts recorded requests whose path contains part anywhere, e.g. "/tunnel/poll" counts
        // every poll under either API base.
        for (const auto& r : s.recorded) c += r.path.find(part) != std::string::npos ? 1 : 0;
        return c >= n;
      },
      timeout, [] { return true; });
}

}  // namespace devserver
