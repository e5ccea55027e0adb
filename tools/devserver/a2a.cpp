// The assistant API of the devserver: the A2A "message/stream" exchange with
// its scenarios, approval decisions and conversation lookups.
#include "state.h"

#include <fmt/format.h>

#include <cmath>

namespace devserver {

namespace {

using namespace std::chrono_literals;

// Every route is served under both prefixes; this group is capture 1, so each handler reads its
// own path parameter from matches[2].
constexpr const char* kBases = "(/api/plugins/tesmiro-assistant-app/resources/api/v1|/api/cli/v1)";
constexpr auto kApprovalWait = 120s;  // how long a stream waits for an approval decision
constexpr auto kToolWait = 30s;       // how long it waits for a tunnel to post a tool result
constexpr auto kHangLimit = 10min;    // a "hang" stream ends by itself after this
constexpr auto kTunnelFresh = 30s;    // a tunnel that polled this recently counts as connected

// Writes one exchange's events. Every wait gives up when the client has gone
// or the server is stopping.
class StreamWriter {
 public:
  // Holds references to the server and the sink, so it must not outlive the content-provider call
  // that creates it.
  StreamWriter(Server::Impl& server, httplib::DataSink& sink, std::string rpcID, std::string taskID,
               std::string contextID)
      : server_(server),
        sink_(sink),
        rpcID_(std::move(rpcID)),
        taskID_(std::move(taskID)),
        contextID_(std::move(contextID)) {}

  // ok_ turns false at the first failed write and stays false; a stopping server counts as a
  // failure too.
  bool ok() const { return ok_ && !server_.stopping; }
  // Also asks the sink, so waits end as soon as the connection can take no more data.
  bool alive() { return ok() && sink_.is_writable(); }

  // A held final event goes out before the new bytes, so every event leaves in the order it was
  // produced.
  void raw(std::string_view bytes) {
    releaseFinal();
    write(bytes);
  }
  // Writes the final status event held back, if any. The exchange's reply is
  // stored before this, so that a client that looks the conversation up as
  // soon as its exchange ended finds the reply there.
  void releaseFinal() {
    if (final_.empty()) return;
    // The held event is moved out before writing, so a nested release finds nothing left to send.
    std::string held = std::move(final_);
    final_.clear();
    write(held);
  }
  // From here on events are held back, to go out later in small pieces.
  void startBuffering() { buffering_ = true; }
  // Writes what was held back, `piece` bytes at a time with a gap between.
  void flushInPieces(std::size_t piece, std::chrono::milliseconds gap) {
    // Buffering is switched off first, or write would append back into buffer_. For example, 20
    // held bytes with piece 7 go out as 7, 7 and 6 bytes.
    buffering_ = false;
    std::string bytes = std::move(buffer_);
    // Stops at the first failed write and drops the rest.
    for (std::size_t i = 0; i < bytes.size() && ok(); i += piece) {
      write(std::string_view(bytes).substr(i, piece));
      pause(gap);
    }
  }
  // One server-sent event: a data line followed by the blank line that ends it.
  static std::string line(const Json& payload) { return "data: " + payload.dump() + "\n\n"; }
  // Every result carries the request's JSON-RPC id so that the client can match it to its request.
  Json envelope(Json result) const { return Json{{"jsonrpc", "2.0"}, {"id", rpcID_}, {"result", std::move(result)}}; }
  void result(Json r) { raw(line(envelope(std::move(r)))); }

  void task(const std::string& state) {
    result(Json{{"kind", "task"}, {"id", taskID_}, {"contextId", contextID_}, {"status", {{"state", state}}}});
  }
  void status(const std::string& state, bool final, const std::string& text = "") {
    // The optional text goes into an agent message inside the status; an empty text leaves the
    // status with no message.
    Json st{{"state", state}, {"timestamp", rfc3339(std::chrono::system_clock::now())}};
    if (!text.empty()) {
      st["message"] = Json{{"kind", "message"},
                           {"role", "agent"},
                           {"parts", Json::array({Json{{"kind", "text"}, {"text", text}}})},
                           {"messageId", newID("msg-")}};
    }
    Json update{
        {"kind", "status-update"}, {"taskId", taskID_}, {"contextId", contextID_}, {"status", st}, {"final", final}};
    // A final status is held back, not written. A second final first releases the one already
    // held, so no final event is lost.
    if (final) {
      releaseFinal();
      final_ = line(envelope(std::move(update)));
    } else {
      result(std::move(update));
    }
  }
  // Each artifact gets a fresh id and is sent whole: append is false and lastChunk is true.
  Json artifact(const std::string& name, Json parts) const {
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
    // The error response takes the place of a result in the stream; like any raw write, it
    // releases a held final first.
    raw(line(Json{{"jsonrpc", "2.0"}, {"id", rpcID_}, {"error", {{"code", code}, {"message", text}}}}));
  }
  // Sleeps, ending early when the client leaves or the server stops.
  bool pause(std::chrono::milliseconds d) {
    // While buffering no time passes, since the held bytes get their own gaps in flushInPieces; a
    // zero or negative delay only reports the state.
    if (d.count() <= 0 || buffering_) return ok();
    // A condition that never holds makes this a plain sleep for `d`, cut short through the alive
    // check.
    server_.waitFor([] { return false; }, d, [this] { return alive(); });
    return alive();
  }

  const std::string& contextID() const { return contextID_; }

 private:
  // While buffering, bytes collect in buffer_; once a write has failed, further bytes are dropped.
  void write(std::string_view bytes) {
    if (buffering_) {
      buffer_ += bytes;
    } else if (ok_) {
      ok_ = sink_.write(bytes.data(), bytes.size());
    }
  }

  Server::Impl& server_;
  httplib::DataSink& sink_;
  std::string rpcID_, taskID_, contextID_;
  bool ok_ = true;
  bool buffering_ = false;
  std::string buffer_;
  std::string final_;  // the final status event, held back until releaseFinal
};

// A string member, or "" when absent or not a string (never throws).
std::string stringOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  // Returns the member only when it is a JSON string; numbers, nulls and objects all give "".
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Case-insensitive substring test; `word` must already be lower case, so "Show a CHART" matches
// "chart".
bool mentions(const std::string& text, const char* word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

// Two series of 30 one-minute points that end at the current minute, so the range spans 29
// minutes.
Json demoChart() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Rounds down to a whole minute: 125000 ms becomes 120000.
  now -= now % 60000;
  Json series = Json::array();
  for (int s = 0; s < 2; ++s) {
    Json points = Json::array();
    for (int i = 0; i < 30; ++i) {
      // A sine wave around 40 with amplitude 25; the second series is shifted by 7 steps and
      // raised by 5, and values are rounded to one decimal.
      double v = 40 + 25 * std::sin((i + s * 7) / 4.0) + 5 * s;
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
  // Only the first 500 bytes of the user's text are quoted.
  std::string quoted = userText.substr(0, 500);
  std::string withMarks;
  for (char c : quoted) {
    withMarks += c;
    // "> " after each newline keeps every following line inside the Markdown block quote.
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

// Plays one scenario into the stream; returns the assistant's reply text to
// store with the conversation (empty for none).
std::string runScenario(Server::Impl& s, StreamWriter& w, const std::string& name, const std::string& userText,
                        int longChunks) {
  // The "slow" scenario uses a fixed one-second gap in place of the configured delay.
  const auto delay = name == "slow" ? std::chrono::milliseconds(1000) : s.opts.chunkDelay;

  // Sends only SSE comment lines, once a second, until the client leaves, the server stops or ten
  // minutes pass; nothing is stored.
  if (name == "hang") {
    auto until = Clock::now() + kHangLimit;
    while (w.alive() && Clock::now() < until) {
      w.raw(": keep-alive\n\n");
      w.pause(1000ms);
    }
    return {};
  }
  // Leaves the task unfinished with no final status; the caller then returns false so that the
  // connection drops mid-stream.
  if (name == "cut") {
    w.task("submitted");
    w.status("working", false);
    w.message("The first part of a reply that never");
    w.pause(delay);
    return {};
  }
  if (name == "rpc-error") {
    w.task("submitted");
    w.error(-32603, "internal agent error (scripted)");
    return {};
  }
  // The stored reply is only the message sent before the failure status.
  if (name == "failed") {
    w.task("submitted");
    w.status("working", false);
    w.message("Let me look into that...");
    w.status("failed", true, "The assistant could not finish: scripted failure");
    return "Let me look into that...";
  }
  if (name == "canceled") {
    w.task("submitted");
    w.status("working", false);
    w.status("canceled", true);
    return {};
  }
  // Sends neither task nor status events, so the stream ends with no final status at all.
  if (name == "no-final") {
    w.message("First part of the answer.");
    w.pause(delay);
    w.message("Second part of the answer.");
    return "First part of the answer.\nSecond part of the answer.";
  }
  if (name == "long") {
    std::string all;
    // w.ok() stops the loop once writing has failed; with the default of 2000 chunks, the stored
    // reply has 2000 lines.
    for (int i = 0; i < longChunks && w.ok(); ++i) {
      std::string chunk = fmt::format("chunk {} of a long reply; ", i + 1);
      w.message(chunk);
      if (!all.empty()) all += '\n';
      all += chunk;
    }
    w.status("completed", true);
    return all;
  }
  if (name == "huge-line") {
    // One message whose data line is over 2 MiB long; nothing is stored for it.
    w.message(std::string(2 * 1024 * 1024, 'x'));
    w.status("completed", true);
    return {};
  }

  // Raises three approvals at once. The reply lists each decision in order, for example
  // "Decisions: 1=approved 2=denied 3=none (not all decided in time)".
  if (name == "approvals") {
    struct Ask {
      const char* tool;
      const char* description;
    };
    const Ask asks[] = {{"terminal_execute", "Run \"uptime\""},
                        {"filesystem_read", "Read README.md"},
                        {"terminal_execute", "Run \"df -h\""}};
    std::vector<std::string> ids;
    w.task("submitted");
    w.status("working", false);
    for (const Ask& a : asks) {
      std::string id = newID("appr-");
      {
        std::lock_guard lock(s.mu);
        // The slot exists before the event goes out, so a decision posted as soon as the client
        // sees the event finds it.
        s.approvals[id] = ApprovalSlot{};
      }
      ids.push_back(id);
      w.data("step.approval", Json{{"id", id},
                                   {"chatId", w.contextID()},
                                   {"tenantId", "dev-tenant"},
                                   {"userId", "dev-user"},
                                   {"toolName", a.tool},
                                   {"toolInput", Json::object()},
                                   {"description", a.description}});
    }
    // All three must be decided within one 120-second wait, and only while the client stays
    // connected.
    bool decided = s.waitFor(
        [&] {
          for (const auto& id : ids)
            if (!s.approvals[id].decided) return false;
          return true;
        },
        kApprovalWait, [&] { return w.alive(); });
    std::string reply = "Decisions:";
    {
      std::lock_guard lock(s.mu);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const ApprovalSlot& slot = s.approvals[ids[i]];
        reply += fmt::format(" {}={}", i + 1, !slot.decided ? "none" : slot.approved ? "approved" : "denied");
      }
    }
    if (!decided) reply += " (not all decided in time)";
    w.message(reply);
    w.status("completed", true);
    return reply;
  }

  // The default reply, with the extras the scenario or the message asks for.
  const bool split = name == "split";
  // In "split", every event, the final included, is held and then written 7 bytes at a time with
  // 1ms gaps, so events arrive cut mid-line.
  if (split) w.startBuffering();
  std::vector<std::string> texts;
  // Each text is delayed, sent as a message and kept for the stored reply.
  auto say = [&](const std::string& text) {
    texts.push_back(text);
    w.pause(delay);
    w.message(text);
  };

  w.task("submitted");
  w.status("working", false);

  // Triggered either by the scenario name or by the word anywhere in the user's text,
  // case-insensitively.
  if (name == "tool" || mentions(userText, "tool")) {
    w.data("step.toolCall", Json{{"toolName", "filesystem_list_projects"}, {"toolInput", Json::object()}});
    bool tunnel = false;
    {
      std::lock_guard lock(s.mu);
      // A tunnel counts only when one has polled at all and its last poll came within the last 30
      // seconds.
      tunnel = s.tunnelSeen && Clock::now() - s.lastPoll < kTunnelFresh;
    }
    if (!tunnel) {
      say("No tool tunnel is connected, so the tool call was not run. Start one with "
          "`tesmiro-assistant tunnel connect`.");
    } else {
      // Queues the request for the tunnel to pick up; its answer arrives through toolRequests[id].
      std::string id = s.addToolRequest("filesystem", "list_projects", "{}");
      bool done = s.waitFor([&] { return s.toolRequests[id].state == ToolRequest::State::done; }, kToolWait,
                            [&] { return w.alive(); });
      std::string result, error;
      {
        std::lock_guard lock(s.mu);
        result = s.toolRequests[id].result;
        error = s.toolRequests[id].error;
      }
      if (!done) {
        say("The tunnel did not answer the tool request in time.");
      } else if (!error.empty()) {
        say("The tool failed: " + error);
      } else {
        // With exceptions off, a result that is not valid JSON parses to a discarded value instead
        // of throwing.
        say("The tunnel ran `filesystem list_projects`:\n\n```json\n" + Json::parse(result, nullptr, false).dump(2) +
            "\n```");
      }
    }
  }

  // "approv" matches approve, approval and approved alike.
  if (name == "approval" || mentions(userText, "approv")) {
    std::string id = newID("appr-");
    {
      std::lock_guard lock(s.mu);
      s.approvals[id] = ApprovalSlot{};
    }
    w.data("step.approval", Json{{"id", id},
                                 {"chatId", w.contextID()},
                                 {"tenantId", "dev-tenant"},
                                 {"userId", "dev-user"},
                                 {"toolName", "terminal_execute"},
                                 {"toolInput", {{"command", "uptime"}}},
                                 {"description", "Run \"uptime\" on your machine"}});
    // Waits up to 120 seconds while the client stays connected; if no decision arrives, approved
    // keeps the slot's default.
    bool decided = s.waitFor([&] { return s.approvals[id].decided; }, kApprovalWait, [&] { return w.alive(); });
    bool approved = false;
    {
      std::lock_guard lock(s.mu);
      approved = s.approvals[id].approved;
    }
    if (!decided) {
      say("No decision arrived, so the command was skipped.");
    } else if (approved) {
      say("Approved. `uptime` reports the machine has been up for **3 days**.");
    } else {
      say("Denied. I did not run the command.");
    }
  }

  if (name == "chart" || mentions(userText, "chart")) {
    // The chart goes out as a data artifact before its caption.
    w.data("chart.data", demoChart());
    say("Here is the CPU usage of the last 30 minutes.");
  }

  // The greeting, the quoted question and the hints always follow any extras.
  for (const auto& chunk : defaultChunks(userText)) say(chunk);

  w.pause(delay);
  // The writer holds this final status; it goes out only when the caller releases it after storing
  // the reply, or here in "split" through the buffer.
  w.status("completed", true);
  if (split) w.flushInPieces(7, 1ms);
  // Joins the texts with newlines, in the order they were said.
  std::string all;
  for (const auto& t : texts) {
    if (!all.empty()) all += '\n';
    all += t;
  }
  return all;
}

}  // namespace

// Fills a conversation with alternating user and assistant messages, starting with the user.
// Message 3, for example, is "Answer 2: web-4 is at **23%** CPU.", since 3/2+1=2, 3%7+1=4 and
// 20+3%60=23.
void Server::Impl::seedChat(const std::string& id, int messages) {
  ChatRecord chat{id, "Seeded conversation", "general", "cli", Json::array()};
  for (int i = 0; i < messages; ++i) {
    bool user = i % 2 == 0;
    std::string text = user ? fmt::format("Question {}: how is web-{} doing?", i / 2 + 1, i % 7 + 1)
                            : fmt::format("Answer {}: web-{} is at **{}%** CPU.\n\n- load is steady\n- no alerts",
                                          i / 2 + 1, i % 7 + 1, 20 + i % 60);
    chat.messages.push_back(Json{{"id", fmt::format("msg-{}-{}", id, i)},
                                 {"role", user ? "user" : "assistant"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                                 {"created", "2024-01-01T00:00:00Z"}});
  }
  // encoded caches the body that the all-messages route serves, so it is built here together with
  // the messages.
  chat.encoded = Json{{"data", {{"messages", chat.messages}}}}.dump();
  std::lock_guard lock(mu);
  // The journal entry and the map update are made under the same lock.
  journal(Json{{"e", "chat-set"}, {"id", id}, {"name", chat.name}, {"messages", chat.messages}});
  chats[id] = std::move(chat);
}

void Server::Impl::registerA2A() {
  // Seeded so lookups can be tried before any exchange.
  {
    ChatRecord demo{"chat-demo", "Demo conversation", "general", "cli", Json::array()};
    demo.messages.push_back(Json{{"id", "msg-demo-1"},
                                 {"role", "user"},
                                 {"content", Json::array({Json{{"type", "text"},
                                                               {"text",
                                                                "How busy is web-1?\n<context><time_iso_utc>"
                                                                "2024-01-01T00:00:00Z</time_iso_utc></context>"}}})},
                                 {"created", "2024-01-01T00:00:00Z"}});
    demo.messages.push_back(
        Json{{"id", "msg-demo-2"},
             {"role", "assistant"},
             {"content", Json::array({Json{{"type", "text"}, {"text", "web-1 is at **42%** CPU."}}})},
             {"created", "2024-01-01T00:00:05Z"}});
    if (!chats.count(demo.id)) chats[demo.id] = demo;  // a restored state may have carried it on
  }

  // The agent name is capture 2, and only "tesmiro_assistant_cli" is known.
  http.Post(std::string(kBases) + "/a2a/agents/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorized(req)) return unauthorizedCall("a2a", res, false);
    if (req.matches[2] != "tesmiro_assistant_cli") return sendJSON(res, 404, Json{{"error", "unknown agent"}});
    // Parses without exceptions, so a malformed body gets a 400 instead of throwing.
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || stringOf(body, "jsonrpc") != "2.0" ||
        stringOf(body, "method") != "message/stream") {
      return sendJSON(res, 400, Json{{"error", "expected a JSON-RPC 2.0 \"message/stream\" request"}});
    }
    const Json params = body.contains("params") ? body.at("params") : Json();
    std::string text;
    if (params.is_object() && params.contains("message") && params.at("message").is_object()) {
      const Json& message = params.at("message");
      if (message.contains("parts") && message.at("parts").is_array()) {
        // All text parts are joined with no separator; other kinds of parts are skipped.
        for (const Json& p : message.at("parts")) {
          if (stringOf(p, "kind") == "text") text += stringOf(p, "text");
        }
      }
    }
    if (text.empty()) return sendJSON(res, 400, Json{{"error", "the message has no text part"}});
    // The id is used only when it is a string; a numeric or missing id becomes "1".
    std::string rpcID = stringOf(body, "id");
    if (rpcID.empty()) rpcID = "1";
    // The context id comes from params first, then from the message; when both lack one, a new id
    // starts a new conversation.
    std::string contextID = stringOf(params, "contextId");
    if (contextID.empty() && params.is_object() && params.contains("message")) {
      contextID = stringOf(params.at("message"), "contextId");
    }
    if (contextID.empty()) contextID = newID("ctx-");
    std::string taskID = newID("task-");
    std::string userText = withoutContext(text);
    std::string scenarioName = scenarioFor(req);
    {
      std::lock_guard lock(mu);
      // A queued fault replaces the chosen scenario for the next a2aFaultCount exchanges. Each one
      // taken is logged, and the log keeps the latest 1000.
      if (a2aFaultCount > 0) {
        scenarioName = a2aFault;
        if (--a2aFaultCount == 0) a2aFault.clear();
        if (a2aFaultsTaken.size() >= 1000) a2aFaultsTaken.erase(a2aFaultsTaken.begin());
        a2aFaultsTaken.push_back(Json{{"scenario", scenarioName}, {"text", userText}});
      }
    }
    // A scenario with a scripted HTTP status gets that status and a JSON error, with no stream.
    if (auto code = scriptedStatus(scenarioName))
      return sendJSON(res, *code, Json{{"status", "error"}, {"error", fmt::format("scripted status {}", *code)}});
    if (scenarioName == "json-error") {
      // Refused before any stream starts: one plain JSON-RPC response, as some servers answer.
      Json error{{"code", -32009},
                 {"message", "The requested A2A protocol version is not supported (scripted)"},
                 {"data", Json::array({Json{{"supported", Json::array({"0.3"})}}})}};
      return sendJSON(res, 200, Json{{"jsonrpc", "2.0"}, {"id", rpcID}, {"error", std::move(error)}});
    }
    int longChunks = 2000;
    // The "chunks" parameter sets the length of the "long" scenario and is clamped to 1..1000000;
    // a non-number gives 0 from atoi, which becomes 1.
    if (req.has_param("chunks")) longChunks = std::clamp(std::atoi(req.get_param_value("chunks").c_str()), 1, 1000000);
    {
      std::lock_guard lock(mu);
      // The user's message is stored before streaming begins, passing its first 60 bytes; the
      // assistant's reply later passes an empty string there.
      addChatMessage(contextID, userText.substr(0, 60),
                     Json{{"id", newID("msg-")},
                          {"role", "user"},
                          {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                          {"created", rfc3339(std::chrono::system_clock::now())}});
    }

    res.set_header("Cache-Control", "no-cache");
    // Values are captured by copy, because the provider runs after this handler has returned.
    res.set_chunked_content_provider("text/event-stream", [this, rpcID, taskID, contextID, userText, scenarioName,
                                                           longChunks](std::size_t, httplib::DataSink& sink) {
      StreamWriter w(*this, sink, rpcID, taskID, contextID);
      std::string reply = runScenario(*this, w, scenarioName, userText, longChunks);
      if (scenarioName == "cut") return false;  // the connection goes without the stream's end
      // The reply is stored before the held final status is released, so a lookup made right after
      // the stream ends already sees it.
      if (!reply.empty()) {
        std::lock_guard lock(mu);
        addChatMessage(contextID, "",
                       Json{{"id", newID("msg-")},
                            {"role", "assistant"},
                            {"content", Json::array({Json{{"type", "text"}, {"text", reply}}})},
                            {"created", rfc3339(std::chrono::system_clock::now())}});
      }
      w.releaseFinal();
      sink.done();
      return true;
    });
  });

  http.Post(std::string(kBases) + "/a2a/approval/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Unlike the exchange route, an unauthorized call here gets a fixed 401 JSON error.
    if (!authorized(req)) return sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("approved") || !body.at("approved").is_boolean()) {
      return sendJSON(res, 400, Json{{"error", "expected an approval response with \"approved\""}});
    }
    std::unique_lock lock(mu);
    auto it = approvals.find(req.matches[2]);
    // Unknown and already-decided ids both get 404, so a second decision never changes the first.
    if (it == approvals.end() || it->second.decided) return sendJSON(res, 404, Json{{"error", "approval not found"}});
    it->second.decided = true;
    it->second.approved = body.at("approved").get<bool>();
    cv.notify_all();
    // With a scripted failure status the decision still counts, but the response waits until
    // approvalReleases changes, the server stops or 60 seconds pass, and then reports that status.
    if (const int status = approvalFaultStatus; status != 0) {
      // Taken, but answered late and as a failure.
      const unsigned releases = approvalReleases;
      cv.wait_for(lock, 60s, [&] { return stopping || approvalReleases != releases; });
      return sendJSON(res, status, Json{{"error", fmt::format("scripted approval failure {}", status)}});
    }
    // Success is 204, with no body.
    res.status = 204;
  });

  http.Get(std::string(kBases) + "/chats/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorized(req)) return sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
    std::lock_guard lock(mu);
    auto it = chats.find(req.matches[2]);
    if (it == chats.end()) return sendJSON(res, 404, Json{{"error", "chat not found"}});
    const ChatRecord& c = it->second;
    // Only the conversation's metadata is sent; its messages come from the all-messages route.
    sendJSON(res, 200,
             Json{{"data", {{"id", c.id}, {"name", c.name}, {"category", c.category}, {"source", c.source}}}});
  });

  http.Get(std::string(kBases) + "/chats/([^/]+)/all-messages",
           [this](const httplib::Request& req, httplib::Response& res) {
             record(req);
             if (!authorized(req)) return sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
             std::lock_guard lock(mu);
             auto it = chats.find(req.matches[2]);
             if (it == chats.end()) return sendJSON(res, 404, Json{{"error", "chat not found"}});
             ChatRecord& chat = it->second;
             // Builds the cached body when it is empty and keeps it for later lookups of the same
             // conversation.
             if (chat.encoded.empty()) chat.encoded = Json{{"data", {{"messages", chat.messages}}}}.dump();
             res.status = 200;
             res.set_content(chat.encoded, "application/json");
           });
}

}  // namespace devserver
