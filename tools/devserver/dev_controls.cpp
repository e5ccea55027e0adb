// The devserver's control interface for tests and demos (/_dev/...): the
// scenario, recorded requests, queued tool requests, seeded conversations,
// faults of the tunnel, A2A and approval calls, counters and shutdown.
#include "routes.h"
#include "state.h"

#include <cstdlib>
#include <set>

namespace devserver {

namespace {

// Writes a fixed "ok\n" and reads no shared state, so it answers without taking the lock; the TLS
// and binary tests use it as the probe that the server is up.
void health(Server::Impl&, const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); }

void connectionCounts(Server::Impl& s, const httplib::Request&, httplib::Response& res) {
  // Both counters are atomics read with load(), so no lock is needed; they count since start, so
  // three requests over one kept connection still read as one connection and one handshake.
  sendJSON(res, 200, Json{{"connections", s.connections.load()}, {"tls_handshakes", s.handshakes.load()}});
}

void getScenario(Server::Impl& s, const httplib::Request&, httplib::Response& res) {
  // The scenario string is shared with the handlers that read it, so even a read takes the mutex.
  std::lock_guard lock(s.mu);
  sendJSON(res, 200, Json{{"name", s.scenario}});
}

void setScenario(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  // The query parameter wins; the JSON body is read only when ?name= is missing or empty, and a
  // body that does not parse or lacks a string "name" leaves the name empty.
  std::string name = req.get_param_value("name");
  if (name.empty()) {
    auto body = parseBody(req);
    if (body) name = stringMember(*body, "name");
  }
  // Any non-empty name is accepted as given; it is not checked against the scenarios the server
  // knows.
  if (name.empty()) return sendJSON(res, 400, Json{{"error", "give the scenario as ?name= or {\"name\":...}"}});
  std::lock_guard lock(s.mu);
  s.scenario = name;
  sendJSON(res, 200, Json{{"name", s.scenario}});
}

void listRequests(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  // Optional ?path= filter, matched as a prefix of the path rather than the full target, e.g.
  // ?path=/api/cli/v1/a2a keeps the agent call; empty keeps every record.
  std::string prefix = req.get_param_value("path");
  Json out = Json::array();
  std::lock_guard lock(s.mu);
  for (const auto& r : s.recorded) {
    if (!prefix.empty() && !r.path.starts_with(prefix)) continue;
    Json headers = Json::object();
    // Headers become one JSON object, so for a repeated header name the later assignment replaces
    // the earlier value.
    for (const auto& [k, v] : r.headers) headers[k] = v;
    out.push_back(
        Json{{"method", r.method}, {"target", r.target}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
  }
  // The replace error handler swaps invalid UTF-8 in recorded bodies or headers for replacement
  // characters instead of throwing during the dump.
  res.set_content(out.dump(2, ' ', false, Json::error_handler_t::replace), "application/json");
}

void clearRequests(Server::Impl& s, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(s.mu);
  s.recorded.clear();
  // Success with 204 and no body; the records are gone for every later listing.
  res.status = 204;
}

void queueToolRequest(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  auto body = parseBody(req);
  // The body must be a JSON object with non-empty string members tool and action; anything else
  // gets a 400 and queues nothing.
  if (!body || !body->is_object())
    return sendJSON(res, 400, Json{{"error", "expected {\"tool\",\"action\",\"input\"}"}});
  std::string tool = stringMember(*body, "tool");
  std::string action = stringMember(*body, "action");
  if (tool.empty() || action.empty()) return sendJSON(res, 400, Json{{"error", "tool and action are required"}});
  auto input = body->find("input");
  // A missing input is stored as "{}"; a present one is re-serialized whatever its JSON type, and
  // the server's addToolRequest hands back the new id that the 201 returns.
  std::string id = s.addToolRequest(tool, action, input != body->end() ? input->dump() : "{}");
  sendJSON(res, 201, Json{{"id", id}});
}

void listToolRequests(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  // ?id=ID: only that request; ?brief=1: without the posted results.
  const std::string only = req.get_param_value("id");
  // Only presence counts: ?brief with any value, even 0, drops result and error.
  const bool brief = req.has_param("brief");
  Json out = Json::array();
  std::lock_guard lock(s.mu);
  // Walking toolOrder keeps the listing in queue order; at() throws if an id in toolOrder has no
  // entry in toolRequests, so the two must change together.
  for (const auto& id : s.toolOrder) {
    if (!only.empty() && id != only) continue;
    const auto& r = s.toolRequests.at(id);
    Json item{{"id", r.id},         {"tool", r.tool},
              {"action", r.action}, {"state", stateName(r.state)},
              {"posts", r.posts},   {"lost_replies", r.lostReplies}};
    // The result is held as a string and parsed back here without exceptions, so a result that is
    // not valid JSON becomes nlohmann's discarded value rather than aborting the listing.
    if (!brief && !r.result.empty()) item["result"] = Json::parse(r.result, nullptr, false);
    if (!brief && !r.error.empty()) item["error"] = r.error;
    out.push_back(item);
  }
  sendJSON(res, 200, out);
}

void seedChat(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.get_param_value("id");
  // atoi yields 0 for a missing or non-numeric value, so ?id=X alone seeds a chat with no messages
  // instead of failing.
  int count = std::atoi(req.get_param_value("messages").c_str());
  if (id.empty() || count < 0 || count > 100000)
    return sendJSON(res, 400, Json{{"error", "give ?id=ID&messages=N (0 to 100000)"}});
  s.seedChat(id, count);
  sendJSON(res, 201, Json{{"id", id}, {"messages", count}});
}

void setTunnelFault(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  std::string call = req.get_param_value("call");
  std::string fault = req.get_param_value("fault");
  // Only these five call names are accepted; the fault string itself is stored unchecked for the
  // tunnel handlers to interpret.
  static const std::set<std::string> kCalls = {"poll", "tools", "claim", "result", "refresh"};
  if (!kCalls.count(call))
    return sendJSON(res, 400, Json{{"error", "call must be poll, tools, claim, result or refresh"}});
  std::lock_guard lock(s.mu);
  // An empty fault, as in ?call=claim&fault=, removes the entry and so clears the fault for that
  // call.
  if (fault.empty()) {
    s.tunnelFaults.erase(call);
  } else {
    s.tunnelFaults[call] = fault;
  }
  sendJSON(res, 200, Json{{"call", call}, {"fault", fault}});
}

void setA2AFault(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  std::string name = req.get_param_value("scenario");
  // Without ?count= one exchange takes the fault; a non-numeric count reads as 0.
  int count = req.has_param("count") ? std::atoi(req.get_param_value("count").c_str()) : 1;
  if (count < 0 || count > 1000000) return sendJSON(res, 400, Json{{"error", "count must be 0 to 1000000"}});
  std::lock_guard lock(s.mu);
  s.a2aFault = name;
  // An empty scenario clears the fault and forces the count to 0 whatever count was given.
  s.a2aFaultCount = name.empty() ? 0 : count;
  sendJSON(res, 200, Json{{"scenario", s.a2aFault}, {"count", s.a2aFaultCount}});
}

void stats(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(s.mu);
  Json out{{"unauthorized", s.unauthorized},
           {"refreshes", s.refreshesGranted},
           {"refreshes_refused", s.refreshesRefused},
           {"a2a_faults_taken", s.a2aFaultsTaken}};
  // Each token check is optional; a token that is unknown or whose expiry is not in the future
  // reports false.
  if (req.has_param("refresh_token")) {
    auto it = s.refreshTokens.find(req.get_param_value("refresh_token"));
    out["refresh_token_valid"] = it != s.refreshTokens.end() && it->second.expires > std::chrono::system_clock::now();
  }
  if (req.has_param("access_token")) {
    auto it = s.accessTokens.find(req.get_param_value("access_token"));
    out["access_token_valid"] = it != s.accessTokens.end() && it->second.expires > std::chrono::system_clock::now();
  }
  sendJSON(res, 200, out);
}

void findChats(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  // With ?contains=TEXT: only the messages whose text has TEXT, each with
  // the message after it.
  std::string contains = req.get_param_value("contains");
  Json out = Json::array();
  std::lock_guard lock(s.mu);
  for (const auto& [id, c] : s.chats) {
    if (contains.empty()) {
      out.push_back(Json{{"id", id}, {"name", c.name}, {"messages", c.messages}});
      continue;
    }
    Json picked = Json::array();
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      // The match is against each message's serialized JSON, so the text can also hit keys or
      // escaped characters, not only the message text.
      if (c.messages[i].dump().find(contains) == std::string::npos) continue;
      picked.push_back(c.messages[i]);
      // A match on the last message adds only that message, since there is no follower.
      if (i + 1 < c.messages.size()) picked.push_back(c.messages[i + 1]);
    }
    if (!picked.empty()) out.push_back(Json{{"id", id}, {"name", c.name}, {"messages", picked}});
  }
  res.set_content(out.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void forgetTools(Server::Impl& s, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(s.mu);
  // Clears the hash and the tool list a tunnel registered, as the DELETE counterpart of the GET
  // /_dev/tools listing.
  s.registeredHash.clear();
  s.registeredTools = Json::array();
  res.status = 204;
}

void approvalFault(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(s.mu);
  // ?release bumps the release count and wakes every waiter on cv; otherwise the status is set,
  // where a missing status reads as 0 and clears the fault.
  if (req.has_param("release")) {
    ++s.approvalReleases;
    s.cv.notify_all();
  } else {
    const int status = std::atoi(req.get_param_value("status").c_str());
    // Accepted values are 0 or 400 to 599, e.g. 503 is stored and 302 is refused; both branches
    // answer with the status now in force.
    if (status != 0 && (status < 400 || status > 599))
      return sendJSON(res, 400, Json{{"error", "status must be 400 to 599, or 0 to clear"}});
    s.approvalFaultStatus = status;
  }
  sendJSON(res, 200, Json{{"status", s.approvalFaultStatus}});
}

void registeredTools(Server::Impl& s, const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(s.mu);
  sendJSON(res, 200, Json{{"tools_hash", s.registeredHash}, {"tools", s.registeredTools}});
}

void shutDown(Server::Impl& s, const httplib::Request&, httplib::Response& res) {
  res.status = 204;
  // Wakes every thread waiting on cv so that they see stopping; the response is marked 204 before
  // the flag is set.
  s.stopping = true;
  s.cv.notify_all();
}

}  // namespace

void registerDevControlRoutes(Server::Impl& s) {
  // One path can carry several methods with different handlers, e.g. GET /_dev/tools lists what
  // was registered and DELETE forgets it.
  s.http.Get("/_dev/health", routeTo(s, health));
  s.http.Get("/_dev/connections", routeTo(s, connectionCounts));
  s.http.Get("/_dev/scenario", routeTo(s, getScenario));
  s.http.Post("/_dev/scenario", routeTo(s, setScenario));
  s.http.Get("/_dev/requests", routeTo(s, listRequests));
  s.http.Delete("/_dev/requests", routeTo(s, clearRequests));
  s.http.Post("/_dev/tool-requests", routeTo(s, queueToolRequest));
  s.http.Get("/_dev/tool-requests", routeTo(s, listToolRequests));
  s.http.Post("/_dev/chats", routeTo(s, seedChat));
  s.http.Post("/_dev/tunnel-fault", routeTo(s, setTunnelFault));
  s.http.Post("/_dev/a2a-fault", routeTo(s, setA2AFault));
  s.http.Get("/_dev/stats", routeTo(s, stats));
  s.http.Get("/_dev/chats", routeTo(s, findChats));
  s.http.Delete("/_dev/tools", routeTo(s, forgetTools));
  s.http.Post("/_dev/approval-fault", routeTo(s, approvalFault));
  s.http.Get("/_dev/tools", routeTo(s, registeredTools));
  s.http.Post("/_dev/shutdown", routeTo(s, shutDown));
}

}  // namespace devserver
