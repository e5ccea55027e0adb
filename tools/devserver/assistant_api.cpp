// The assistant API of the devserver: the A2A "message/stream" exchange with
// its scenarios, approval decisions and conversation lookups.
#include "routes.h"
#include "state.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string_view>
#include <variant>

namespace devserver {

namespace {

using namespace std::chrono_literals;

// The alternation is a capture group, so it fills req.matches[1] and each route's own id capture
// lands in req.matches[2], which is what the handlers below read.
constexpr const char* kBases = "(/api/plugins/tesmiro-assistant-app/resources/api/v1|/api/cli/v1)";
constexpr auto kApprovalWait = 120s;  // how long a stream waits for an approval decision
constexpr auto kToolWait = 30s;       // how long it waits for a tunnel to post a tool result
constexpr auto kHangLimit = 10min;    // a "hang" stream ends by itself after this
constexpr auto kTunnelFresh = 30s;    // a tunnel that polled this recently counts as connected

// Writes one exchange's events. Every wait gives up when the client has gone
// or the server is stopping.
class StreamWriter {
 public:
  StreamWriter(Server::Impl& server, httplib::DataSink& sink, std::string rpcID, std::string taskID,
               std::string contextID)
      : server_(server),
        sink_(sink),
        rpcID_(std::move(rpcID)),
        taskID_(std::move(taskID)),
        contextID_(std::move(contextID)) {}

  // ok_ turns false after the first failed sink write and stays false; a stopping server also
  // counts as not ok, so loops that check ok() end on shutdown.
  bool ok() const { return ok_ && !server_.stopping; }
  // Adds the sink's own view of whether the client can still be written to, so waits notice a
  // client that left even when nothing is being written.
  bool alive() { return ok() && sink_.is_writable(); }

  // Any held final status goes out first, so bytes written later never overtake it on the wire.
  void raw(std::string_view bytes) {
    releaseFinal();
    write(bytes);
  }
  // Writes the final status event held back, if any. The exchange's reply is
  // stored before this, so that a client that looks the conversation up as
  // soon as its exchange ended finds the reply there.
  void releaseFinal() {
    if (final_.empty()) return;
    // A moved-from string is not guaranteed to be empty, so the clear keeps the early return above
    // correct on the next call.
    std::string held = std::move(final_);
    final_.clear();
    write(held);
  }
  // From here on events are held back, to go out later in small pieces.
  void startBuffering() { buffering_ = true; }
  // Writes what was held back, `piece` bytes at a time with a gap between.
  void flushInPieces(std::size_t piece, std::chrono::milliseconds gap) {
    // Buffering is switched off first, so the writes below reach the sink instead of going back
    // into the buffer, and pause really sleeps.
    buffering_ = false;
    std::string bytes = std::move(buffer_);
    // For 20 held bytes and piece 7 this writes offsets 0, 7 and 14 with lengths 7, 7 and 6, since
    // substr clamps the last piece; it stops as soon as a write fails or the server stops.
    for (std::size_t i = 0; i < bytes.size() && ok(); i += piece) {
      write(std::string_view(bytes).substr(i, piece));
      pause(gap);
    }
  }
  // One server-sent event: a data line ended by a blank line; dump() without indentation escapes
  // newlines inside strings, so the JSON stays on that single line.
  static std::string line(const Json& payload) { return "data: " + payload.dump() + "\n\n"; }
  // Every result repeats the request's JSON-RPC id, so the client can match the events to its
  // call.
  Json envelope(Json result) const { return Json{{"jsonrpc", "2.0"}, {"id", rpcID_}, {"result", std::move(result)}}; }
  void result(Json r) { raw(line(envelope(std::move(r)))); }

  void task(const std::string& state) {
    result(Json{{"kind", "task"}, {"id", taskID_}, {"contextId", contextID_}, {"status", {{"state", state}}}});
  }
  void status(const std::string& state, bool final, const std::string& text = "") {
    Json st{{"state", state}, {"timestamp", rfc3339(std::chrono::system_clock::now())}};
    if (!text.empty()) {
      st["message"] = Json{{"kind", "message"},
                           {"role", "agent"},
                           {"parts", Json::array({Json{{"kind", "text"}, {"text", text}}})},
                           {"messageId", newID("msg-")}};
    }
    Json update{
        {"kind", "status-update"}, {"taskId", taskID_}, {"contextId", contextID_}, {"status", st}, {"final", final}};
    // A final status is not written; it replaces the held one, after flushing any earlier held
    // final, so at most one is held at a time.
    if (final) {
      releaseFinal();
      final_ = line(envelope(std::move(update)));
    } else {
      result(std::move(update));
    }
  }
  Json artifact(const std::string& name, Json parts) const {
    // Each artifact gets a fresh id with append false and lastChunk true, so every artifact event
    // is complete on its own.
    return Json{{"kind", "artifact-update"},
                {"taskId", taskID_},
                {"contextId", contextID_},
                {"artifact", {{"artifactId", newID("art-")}, {"name", name}, {"parts", std::move(parts)}}},
                {"append", false},
                {"lastChunk", true}};
  }
  void message(const std::string& text) {
    result(artifact("step.message", Json::array({Json{{"kind", "text"}, {"text", text}}})));
  }
  void data(const std::string& name, Json payload) {
    result(artifact(name, Json::array({Json{{"kind", "data"}, {"data", std::move(payload)}}})));
  }
  void error(int code, const std::string& text) {
    // Goes through raw, so a held final status still precedes the error.
    raw(line(Json{{"jsonrpc", "2.0"}, {"id", rpcID_}, {"error", {{"code", code}, {"message", text}}}}));
  }
  // Sleeps, ending early when the client leaves or the server stops.
  bool pause(std::chrono::milliseconds d) {
    // While buffering, a sleep would only delay bytes that are not yet sent, so it returns at
    // once; zero and negative durations also skip the wait.
    if (d.count() <= 0 || buffering_) return ok();
    // The condition is never met, so the wait lasts the whole duration unless alive() turns false
    // first.
    server_.waitFor([] { return false; }, d, [this] { return alive(); });
    return alive();
  }

  const std::string& contextID() const { return contextID_; }

 private:
  void write(std::string_view bytes) {
    // While buffering, bytes only accumulate; once a sink write has failed, later writes are
    // dropped.
    if (buffering_) {
      buffer_ += bytes;
    } else if (ok_) {
      ok_ = sink_.write(bytes.data(), bytes.size());
    }
  }

  Server::Impl& server_;
  // The sink belongs to the content provider call that built this writer, so the writer must not
  // outlive that call.
  httplib::DataSink& sink_;
  std::string rpcID_, taskID_, contextID_;
  bool ok_ = true;
  bool buffering_ = false;
  std::string buffer_;
  std::string final_;  // the final status event, held back until releaseFinal
};

// Case-insensitive substring test; only the text is lowered, so `word` must already be lowercase,
// and a partial word such as "approv" matches both "approve" and "approval".
bool mentions(const std::string& text, const char* word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

Json demoChart() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Rounds down to a whole minute, for example 125000 ms becomes 120000 ms, so the points fall on
  // minute marks.
  now -= now % 60000;
  Json series = Json::array();
  for (int s = 0; s < 2; ++s) {
    Json points = Json::array();
    for (int i = 0; i < 30; ++i) {
      // The second series is shifted in phase by 7 steps and raised by 5; values stay within
      // 15..65 and 20..70 and are rounded to one decimal, for example i=0, s=0 gives 40.
      double v = 40 + 25 * std::sin((i + s * 7) / 4.0) + 5 * s;
      // Point i lies (29 - i) minutes before now, so i=0 is 29 minutes back and i=29 is now,
      // matching the timeRange below.
      points.push_back(Json{{"ts", now - (29 - i) * 60000LL}, {"v", std::round(v * 10) / 10}});
    }
    std::string host = fmt::format("web-{}", s + 1);
    series.push_back(Json{{"name", host}, {"labels", {{"host", host}}}, {"points", points}});
  }
  return Json{{"chartType", "timeseries"},
              {"title", "CPU usage (%)"},
              {"series", series},
              {"timeRange", {{"start", now - 29 * 60000LL}, {"end", now}}}};
}

std::vector<std::string> defaultChunks(const std::string& userText) {
  // Only the first 500 bytes of the question are quoted back.
  std::string quoted = userText.substr(0, 500);
  std::string withMarks;
  for (char c : quoted) {
    withMarks += c;
    // Each newline is followed by "> " so every line stays inside the markdown blockquote; "a\nb"
    // becomes "a\n> b" after the leading "> ".
    if (c == '\n') withMarks += "> ";
  }
  return {
      "Hello! I'm the **Tesmiro Assistant**, answering from the local development server.",
      "You asked:\n\n> " + withMarks,
      "Things to try:\n\n"
      "- say *tool* to see a tool call, run through your tunnel when one is connected\n"
      "- say *approval* to be asked before a tool runs\n"
      "- say *chart* to get a time-series chart\n\n"
      "```sh\ntesmiro-assistant prompt \"show me a chart\"\n```",
  };
}

// One exchange being played: the server, its stream, what the user said and
// the pacing of the reply.
struct Exchange {
  // All members are references into the stream's content provider call, so an Exchange must not
  // outlive it.
  Server::Impl& s;
  StreamWriter& w;
  const std::string& scenario;
  const std::string& userText;
  int longChunks;
  std::chrono::milliseconds delay;
};

// Each scripted scenario returns the assistant's reply text to store with the
// conversation (empty for none).
std::string playHang(Exchange& x) {
  // The limit ends the loop even when the client stays connected; each keep-alive is an
  // event-stream comment line, and writing it lets alive() notice a client that left.
  auto until = Clock::now() + kHangLimit;
  while (x.w.alive() && Clock::now() < until) {
    x.w.raw(": keep-alive\n\n");
    x.w.pause(1000ms);
  }
  return {};
}

std::string playCut(Exchange& x) {
  // A partial reply with no final status; streamMessage then returns false for "cut", so the
  // connection ends without the stream's normal end.
  x.w.task("submitted");
  x.w.status("working", false);
  x.w.message("The first part of a reply that never");
  x.w.pause(x.delay);
  return {};
}

std::string playRPCError(Exchange& x) {
  x.w.task("submitted");
  // -32603 is the JSON-RPC internal error code; the error arrives as an event after the task
  // event.
  x.w.error(-32603, "internal agent error (scripted)");
  return {};
}

std::string playFailed(Exchange& x) {
  x.w.task("submitted");
  x.w.status("working", false);
  x.w.message("Let me look into that...");
  x.w.status("failed", true, "The assistant could not finish: scripted failure");
  // Only the message text is stored with the conversation, not the failure text.
  return "Let me look into that...";
}

std::string playCanceled(Exchange& x) {
  x.w.task("submitted");
  x.w.status("working", false);
  // No text, so this final status carries no message field.
  x.w.status("canceled", true);
  return {};
}

std::string playNoFinal(Exchange& x) {
  // No task or status events at all, and no final status.
  x.w.message("First part of the answer.");
  x.w.pause(x.delay);
  x.w.message("Second part of the answer.");
  return "First part of the answer.\nSecond part of the answer.";
}

std::string playLong(Exchange& x) {
  std::string all;
  // Stops early once the sink fails or the server stops; the chunk count comes from the "chunks"
  // query parameter (2000 by default), and `all` keeps one line per chunk sent.
  for (int i = 0; i < x.longChunks && x.w.ok(); ++i) {
    std::string chunk = fmt::format("chunk {} of a long reply; ", i + 1);
    x.w.message(chunk);
    if (!all.empty()) all += '\n';
    all += chunk;
  }
  x.w.status("completed", true);
  return all;
}

std::string playHugeLine(Exchange& x) {
  // A single event line of more than 2 MiB.
  x.w.message(std::string(2 * 1024 * 1024, 'x'));
  x.w.status("completed", true);
  return {};
}

// Opens an approval slot and sends its request; returns the slot's id.
std::string askApproval(Exchange& x, const char* tool, Json toolInput, const char* description) {
  std::string id = newID("appr-");
  {
    // The slot exists under the lock before the request goes out, so a decision posted right after
    // the client sees the request finds it; decideApproval answers 404 for unknown ids.
    std::lock_guard lock(x.s.mu);
    x.s.approvals[id] = ApprovalSlot{};
  }
  x.w.data("step.approval", Json{{"id", id},
                                 {"chatId", x.w.contextID()},
                                 {"tenantId", "dev-tenant"},
                                 {"userId", "dev-user"},
                                 {"toolName", tool},
                                 {"toolInput", std::move(toolInput)},
                                 {"description", description}});
  return id;
}

std::string playApprovals(Exchange& x) {
  struct Ask {
    const char* tool;
    const char* description;
  };
  const Ask asks[] = {{"terminal_execute", "Run \"uptime\""},
                      {"filesystem_read", "Read README.md"},
                      {"terminal_execute", "Run \"df -h\""}};
  std::vector<std::string> ids;
  x.w.task("submitted");
  x.w.status("working", false);
  // All three requests go out before any waiting, so the client may decide them in any order.
  for (const Ask& a : asks) ids.push_back(askApproval(x, a.tool, Json::object(), a.description));
  // Waits until every slot is decided, for at most kApprovalWait, and gives up early when the
  // client leaves.
  bool decided = x.s.waitFor(
      [&] {
        for (const auto& id : ids)
          if (!x.s.approvals[id].decided) return false;
        return true;
      },
      kApprovalWait, [&] { return x.w.alive(); });
  std::string reply = "Decisions:";
  {
    std::lock_guard lock(x.s.mu);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const ApprovalSlot& slot = x.s.approvals[ids[i]];
      // For example, approved, denied and undecided slots give "Decisions: 1=approved 2=denied
      // 3=none".
      reply += fmt::format(" {}={}", i + 1, !slot.decided ? "none" : slot.approved ? "approved" : "denied");
    }
  }
  // `decided` is also false when the wait ended because the client left.
  if (!decided) reply += " (not all decided in time)";
  x.w.message(reply);
  x.w.status("completed", true);
  return reply;
}

// The texts of the default reply: each goes out after the chunk delay and
// is kept for the conversation.
struct Reply {
  Exchange& x;
  std::vector<std::string> texts{};

  void say(const std::string& text) {
    // The text is recorded before the pause and write, so joined() holds it even when the stream
    // has already broken.
    texts.push_back(text);
    x.w.pause(x.delay);
    x.w.message(text);
  }
  // Texts are joined by newlines with no trailing newline.
  std::string joined() const {
    std::string all;
    for (const auto& t : texts) {
      if (!all.empty()) all += '\n';
      all += t;
    }
    return all;
  }
};

// A tool call, run through the tunnel when one polled lately.
void toolStep(Reply& reply) {
  Exchange& x = reply.x;
  x.w.data("step.toolCall", Json{{"toolName", "filesystem_list_projects"}, {"toolInput", Json::object()}});
  bool tunnel = false;
  {
    std::lock_guard lock(x.s.mu);
    // Connected only when a tunnel has polled at all and its last poll is under 30 s old; a poll
    // 31 s ago means no request is queued.
    tunnel = x.s.tunnelSeen && Clock::now() - x.s.lastPoll < kTunnelFresh;
  }
  if (!tunnel) {
    // The tool call event has already gone out, so the client sees the call followed by this
    // explanation.
    return reply.say(
        "No tool tunnel is connected, so the tool call was not run. Start one with "
        "`tesmiro-assistant tunnel connect`.");
  }
  // Queued for the tunnel: its next poll offers the request through nextPendingRequest.
  std::string id = x.s.addToolRequest("filesystem", "list_projects", "{}");
  // Done once the tunnel posts a result or an error, for at most kToolWait, ending early when the
  // client leaves.
  bool done = x.s.waitFor([&] { return x.s.toolRequests[id].state == ToolRequest::State::done; }, kToolWait,
                          [&] { return x.w.alive(); });
  std::string result, error;
  {
    // Read under the lock after the wait, since the tunnel's result call writes these fields.
    std::lock_guard lock(x.s.mu);
    result = x.s.toolRequests[id].result;
    error = x.s.toolRequests[id].error;
  }
  if (!done) {
    reply.say("The tunnel did not answer the tool request in time.");
  } else if (!error.empty()) {
    reply.say("The tool failed: " + error);
  } else {
    // The stored result is parsed with exceptions disabled and re-indented by two spaces for the
    // code block.
    reply.say("The tunnel ran `filesystem list_projects`:\n\n```json\n" + Json::parse(result, nullptr, false).dump(2) +
              "\n```");
  }
}

// An approval request for a command, then what came of it.
void approvalStep(Reply& reply) {
  Exchange& x = reply.x;
  std::string id = askApproval(x, "terminal_execute", Json{{"command", "uptime"}}, "Run \"uptime\" on your machine");
  // One slot, waited on for at most kApprovalWait; leaving early also counts as undecided.
  bool decided = x.s.waitFor([&] { return x.s.approvals[id].decided; }, kApprovalWait, [&] { return x.w.alive(); });
  bool approved = false;
  {
    std::lock_guard lock(x.s.mu);
    // Read under the lock; `approved` keeps its default false until a decision sets it.
    approved = x.s.approvals[id].approved;
  }
  if (!decided) {
    reply.say("No decision arrived, so the command was skipped.");
  } else if (approved) {
    reply.say("Approved. `uptime` reports the machine has been up for **3 days**.");
  } else {
    reply.say("Denied. I did not run the command.");
  }
}

// The default reply, with the extras the scenario or the message asks for.
std::string playDefault(Exchange& x) {
  const bool split = x.scenario == "split";
  // For "split", every event except the final status is collected and only sent at the end in
  // 7-byte pieces, so events reach the client cut mid-line.
  if (split) x.w.startBuffering();
  Reply reply{x};

  x.w.task("submitted");
  x.w.status("working", false);
  // Each step runs when the scenario names it or the message mentions it; several can run in one
  // reply, in the order tool, approval, chart.
  if (x.scenario == "tool" || mentions(x.userText, "tool")) toolStep(reply);
  if (x.scenario == "approval" || mentions(x.userText, "approv")) approvalStep(reply);
  if (x.scenario == "chart" || mentions(x.userText, "chart")) {
    x.w.data("chart.data", demoChart());
    reply.say("Here is the CPU usage of the last 30 minutes.");
  }
  // The default chunks always end the reply, after any of the steps above.
  for (const auto& chunk : defaultChunks(x.userText)) reply.say(chunk);

  x.w.pause(x.delay);
  // The final status is held back, not buffered: flushInPieces sends only the buffer, and
  // streamMessage releases this status after storing the reply.
  x.w.status("completed", true);
  if (split) x.w.flushInPieces(7, 1ms);
  return reply.joined();
}

// Plays one scenario into the stream; returns the assistant's reply text to
// store with the conversation (empty for none).
std::string runScenario(Exchange& x) {
  using Play = std::string (*)(Exchange&);
  // Built once; a name not listed here falls to playDefault, which also handles "tool",
  // "approval", "chart" and "split", while "slow" only changes the delay.
  static const std::map<std::string_view, Play> kScripted = {
      {"hang", playHang},           {"cut", playCut},          {"rpc-error", playRPCError}, {"failed", playFailed},
      {"canceled", playCanceled},   {"no-final", playNoFinal}, {"long", playLong},          {"huge-line", playHugeLine},
      {"approvals", playApprovals},
  };
  auto it = kScripted.find(x.scenario);
  return it != kScripted.end() ? it->second(x) : playDefault(x);
}

// The parts of a "message/stream" call the exchange needs.
struct StreamRequest {
  std::string rpcID, contextID, text;
};

// Reads a "message/stream" call; the error message when it is not one.
std::variant<StreamRequest, std::string> parseStreamRequest(const std::string& bodyText) {
  // Parsed with exceptions disabled, so a malformed body yields a discarded value instead of
  // throwing.
  const Json body = Json::parse(bodyText, nullptr, false);
  if (body.is_discarded() || !body.is_object() || stringMember(body, "jsonrpc") != "2.0" ||
      stringMember(body, "method") != "message/stream") {
    return std::string("expected a JSON-RPC 2.0 \"message/stream\" request");
  }
  // Missing params become a null value, so the lookups below find nothing in it.
  const Json params = body.contains("params") ? body.at("params") : Json();
  StreamRequest r;
  if (params.is_object() && params.contains("message") && params.at("message").is_object()) {
    const Json& message = params.at("message");
    if (message.contains("parts") && message.at("parts").is_array()) {
      for (const Json& p : message.at("parts")) {
        // Text parts are concatenated with no separator, "Hel" and "lo" giving "Hello"; parts of
        // other kinds are skipped.
        if (stringMember(p, "kind") == "text") r.text += stringMember(p, "text");
      }
    }
  }
  // A message with only non-text parts, or only empty text, is refused.
  if (r.text.empty()) return std::string("the message has no text part");
  r.rpcID = stringMember(body, "id");
  // An absent or empty id is answered as "1".
  if (r.rpcID.empty()) r.rpcID = "1";
  // The conversation id is taken from params first, then from the message, else a new conversation
  // is started.
  r.contextID = stringMember(params, "contextId");
  if (r.contextID.empty() && params.is_object() && params.contains("message")) {
    r.contextID = stringMember(params.at("message"), "contextId");
  }
  if (r.contextID.empty()) r.contextID = newID("ctx-");
  return r;
}

// The scenario of this exchange: a forced one while the A2A fault lasts
// (recorded as taken), else the request's own.
std::string takeScenario(Server::Impl& s, const httplib::Request& req, const std::string& userText) {
  // The request's own scenario is read before the lock is taken.
  std::string scenarioName = s.scenarioFor(req);
  std::lock_guard lock(s.mu);
  // A pending forced scenario takes over and uses up one count per exchange: a count of 2 forces
  // the next two exchanges, and the second clears the name.
  if (s.a2aFaultCount > 0) {
    scenarioName = s.a2aFault;
    if (--s.a2aFaultCount == 0) s.a2aFault.clear();
    // The record of taken scenarios is capped at 1000 entries by dropping the oldest.
    if (s.a2aFaultsTaken.size() >= 1000) s.a2aFaultsTaken.erase(s.a2aFaultsTaken.begin());
    s.a2aFaultsTaken.push_back(Json{{"scenario", scenarioName}, {"text", userText}});
  }
  return scenarioName;
}

// Answers a scenario that refuses the call before any stream starts; false
// for the others.
bool refuseBeforeStream(const std::string& scenarioName, const std::string& rpcID, httplib::Response& res) {
  // A scenario that scripts a status is answered with a plain JSON error and no stream at all.
  if (auto code = scriptedStatus(scenarioName)) {
    sendJSON(res, *code, Json{{"status", "error"}, {"error", fmt::format("scripted status {}", *code)}});
    return true;
  }
  if (scenarioName == "json-error") {
    // One plain JSON-RPC response, as some servers answer.
    Json error{{"code", -32009},
               {"message", "The requested A2A protocol version is not supported (scripted)"},
               {"data", Json::array({Json{{"supported", Json::array({"0.3"})}}})}};
    // HTTP 200 whose body is a JSON-RPC error object rather than an event stream.
    sendJSON(res, 200, Json{{"jsonrpc", "2.0"}, {"id", rpcID}, {"error", std::move(error)}});
    return true;
  }
  return false;
}

// Appends a text message to conversation `contextID` (a new one is named
// after `name`).
void storeMessage(Server::Impl& s, const std::string& contextID, const std::string& name, const char* role,
                  const std::string& text) {
  std::lock_guard lock(s.mu);
  // The name is used only when the conversation is created; appending happens entirely under the
  // lock.
  s.addChatMessage(contextID, name,
                   Json{{"id", newID("msg-")},
                        {"role", role},
                        {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                        {"created", rfc3339(std::chrono::system_clock::now())}});
}

void streamMessage(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (!s.authorized(req)) return s.unauthorizedCall("a2a", res, false);
  // matches[2] is the agent name from the path.
  if (req.matches[2] != "tesmiro_assistant_cli") return sendJSON(res, 404, Json{{"error", "unknown agent"}});
  auto parsed = parseStreamRequest(req.body);
  // A malformed request is refused before any scenario is taken, so it does not use up a forced
  // scenario.
  if (auto* refused = std::get_if<std::string>(&parsed)) return sendJSON(res, 400, Json{{"error", *refused}});
  StreamRequest call = std::get<StreamRequest>(std::move(parsed));
  std::string taskID = newID("task-");
  // Scenario choice and the quoted question use the text without its context part, while the
  // stored user message keeps the full text.
  std::string userText = withoutContext(call.text);
  std::string scenarioName = takeScenario(s, req, userText);
  // A refused call stores nothing in the conversation.
  if (refuseBeforeStream(scenarioName, call.rpcID, res)) return;
  int longChunks = 2000;
  // Clamped to 1..1000000; atoi gives 0 for non-numbers, so "abc" becomes 1 and "5000000" becomes
  // 1000000.
  if (req.has_param("chunks")) longChunks = std::clamp(std::atoi(req.get_param_value("chunks").c_str()), 1, 1000000);
  // Stored before the stream starts, so the conversation exists while the reply plays; its name is
  // the first 60 bytes of the question.
  storeMessage(s, call.contextID, userText.substr(0, 60), "user", call.text);

  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [&s, rpcID = call.rpcID, taskID, contextID = call.contextID, userText, scenarioName,
                            longChunks](std::size_t, httplib::DataSink& sink) {
        StreamWriter w(s, sink, rpcID, taskID, contextID);
        // "slow" spaces messages one second apart; other scenarios use the configured chunk delay.
        const auto delay = scenarioName == "slow" ? std::chrono::milliseconds(1000) : s.opts.chunkDelay;
        Exchange x{s, w, scenarioName, userText, longChunks, delay};
        std::string reply = runScenario(x);
        // Returning false without done() makes httplib abort the response, so the client sees the
        // connection close mid-stream.
        if (scenarioName == "cut") return false;  // the connection goes without the stream's end
        // The reply is stored before the held final status is released, and done() then ends the
        // chunked body.
        if (!reply.empty()) storeMessage(s, contextID, "", "assistant", reply);
        w.releaseFinal();
        sink.done();
        return true;
      });
}

void decideApproval(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (!s.authorized(req)) return sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
  const Json body = Json::parse(req.body, nullptr, false);
  // The body must carry a boolean "approved"; "approved": "yes" is answered with 400.
  if (body.is_discarded() || !body.is_object() || !body.contains("approved") || !body.at("approved").is_boolean()) {
    return sendJSON(res, 400, Json{{"error", "expected an approval response with \"approved\""}});
  }
  std::unique_lock lock(s.mu);
  auto it = s.approvals.find(req.matches[2]);
  // A slot is decided only once: a second decision gets the same 404 as an unknown id.
  if (it == s.approvals.end() || it->second.decided) return sendJSON(res, 404, Json{{"error", "approval not found"}});
  it->second.decided = true;
  it->second.approved = body.at("approved").get<bool>();
  // Wakes the streams waiting in playApprovals and approvalStep.
  s.cv.notify_all();
  // With a failure status set, the decision is already recorded and waiters woken, but the answer
  // is held up to 60 s, until approvalReleases changes or the server stops; wait_for releases the
  // lock meanwhile.
  if (const int status = s.approvalFaultStatus; status != 0) {
    // Taken, but answered late and as a failure.
    const unsigned releases = s.approvalReleases;
    s.cv.wait_for(lock, 60s, [&] { return s.stopping || s.approvalReleases != releases; });
    return sendJSON(res, status, Json{{"error", fmt::format("scripted approval failure {}", status)}});
  }
  // Success is an empty 204 response.
  res.status = 204;
}

void chatInfo(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (!s.authorized(req)) return sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
  std::lock_guard lock(s.mu);
  auto it = s.chats.find(req.matches[2]);
  if (it == s.chats.end()) return sendJSON(res, 404, Json{{"error", "chat not found"}});
  const ChatRecord& c = it->second;
  // Only the conversation's metadata, not its messages.
  sendJSON(res, 200, Json{{"data", {{"id", c.id}, {"name", c.name}, {"category", c.category}, {"source", c.source}}}});
}

void chatMessages(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  s.record(req);
  if (!s.authorized(req)) return sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
  std::lock_guard lock(s.mu);
  auto it = s.chats.find(req.matches[2]);
  if (it == s.chats.end()) return sendJSON(res, 404, Json{{"error", "chat not found"}});
  ChatRecord& chat = it->second;
  // The encoded body is built once and kept on the chat while it is set, as a shared immutable
  // string.
  if (!chat.encoded)
    chat.encoded = std::make_shared<const std::string>(Json{{"data", {{"messages", chat.messages}}}}.dump());
  res.status = 200;
  // Sent straight from the kept body: a copy of many megabytes would be most of the answer's time.
  res.set_content_provider(chat.encoded->size(), "application/json",
                           [body = chat.encoded](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

// Seeded so lookups can be tried before any exchange.
void seedDemoChat(Server::Impl& s) {
  // Fields are positional: id, name, category, source, then the messages.
  ChatRecord demo{"chat-demo", "Demo conversation", "general", "cli", Json::array()};
  demo.messages.push_back(Json{{"id", "msg-demo-1"},
                               {"role", "user"},
                               {"content", Json::array({Json{{"type", "text"},
                                                             {"text",
                                                              "How busy is web-1?\n<context><time_iso_utc>"
                                                              "2024-01-01T00:00:00Z</time_iso_utc></context>"}}})},
                               {"created", "2024-01-01T00:00:00Z"}});
  demo.messages.push_back(Json{{"id", "msg-demo-2"},
                               {"role", "assistant"},
                               {"content", Json::array({Json{{"type", "text"}, {"text", "web-1 is at **42%** CPU."}}})},
                               {"created", "2024-01-01T00:00:05Z"}});
  // A conversation with this id that is already present is kept as it is.
  if (!s.chats.count(demo.id)) s.chats[demo.id] = demo;  // a restored state may have carried it on
}

}  // namespace

void registerAssistantRoutes(Server::Impl& s) {
  seedDemoChat(s);
  // Each route accepts both base prefixes; "([^/]+)" excludes slashes, so "/chats/x/all-messages"
  // reaches only the last route.
  s.http.Post(std::string(kBases) + "/a2a/agents/([^/]+)", routeTo(s, streamMessage));
  s.http.Post(std::string(kBases) + "/a2a/approval/([^/]+)", routeTo(s, decideApproval));
  s.http.Get(std::string(kBases) + "/chats/([^/]+)", routeTo(s, chatInfo));
  s.http.Get(std::string(kBases) + "/chats/([^/]+)/all-messages", routeTo(s, chatMessages));
}

}  // namespace devserver
