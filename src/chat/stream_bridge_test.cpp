/*
 * Tests the stream bridge. Most cases feed a whole event-stream body through
 * processSSEStreamWithProgram, or a whole HTTP exchange through processStreamWithProgram, and
 * compare every message sent with the expected lines. Recorder turns each message into one line
 * with describe and notes when an end message arrives. The other cases cover the line-length rule,
 * a context that is done before the first line, chart decoding, connection reuse, and 200 answers
 * that are not event streams.
 */
#include "chat/stream_bridge.h"

#include "chat/model.h"
#include "devserver/server.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace chat {
namespace {

using namespace std::chrono_literals;

// One line per message, enough to compare a whole exchange at once.
std::string describe(const tui::Msg& msg) {
  // A "+" after "chunk" marks a chunk that continues its artifact's text.
  if (const auto* m = msg.as<TextChunkMsg>())
    return fmt::format("chunk{} {}: {}", m->append ? "+" : "", m->generation, m->text);
  if (const auto* m = msg.as<StatusUpdateMsg>()) return fmt::format("status {}: {}", m->generation, m->state);
  if (const auto* m = msg.as<ToolCallMsg>()) return fmt::format("tool {}: {}", m->generation, m->name);
  if (const auto* m = msg.as<ApprovalRequestMsg>())
    return fmt::format("approval {}: {} {} {}", m->generation, m->request.id, m->request.toolName,
                       m->request.description);
  if (const auto* m = msg.as<ChartDataMsg>())
    return fmt::format("chart {}: {} series={}", m->generation, m->data.title, m->data.series.size());
  // The flags are written in a fixed order, each with a leading space. With no flags set, the line
  // reads "complete 7: task=…".
  if (const auto* m = msg.as<StreamCompleteMsg>()) {
    const auto& r = m->result;
    std::string flags;
    if (r.completed) flags += " completed";
    if (r.failed) flags += " failed";
    if (r.timedOut) flags += " timedOut";
    if (r.canceled) flags += " canceled";
    if (r.awaitingInput) flags += " awaitingInput";
    return fmt::format("complete {}:{} task={} ctx={} err={} response={}", m->generation, flags, r.taskID, r.contextID,
                       r.errorMessage, r.response);
  }
  if (const auto* m = msg.as<StreamErrorMsg>()) return fmt::format("error {}: {}", m->generation, m->err.message);
  if (const auto* m = msg.as<StreamStartMsg>()) return fmt::format("start {}", m->generation);
  // This message is not shown with a generation, so the line holds only its kind.
  if (msg.is<StreamCancelFuncMsg>()) return "cancel-func";
  return "other";
}

// Collects what an exchange sends, from any thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<StopFn> cancels;
  bool ended = false;

  SendFn fn() {
    // Returning true tells the Reader the program still runs, so it keeps sending.
    return [this](tui::Msg msg) {
      std::lock_guard lock(mu);
      if (auto* c = msg.as<StreamCancelFuncMsg>()) cancels.push_back(c->cancel);
      lines.push_back(describe(msg));
      // Either end message counts as the end. The Reader sends exactly one of them per exchange.
      if (msg.is<StreamCompleteMsg>() || msg.is<StreamErrorMsg>()) ended = true;
      cv.notify_all();
      return true;
    };
  }
  bool waitEnded(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    // Returns false when the timeout passes before an end message arrives.
    return cv.wait_for(lock, timeout, [&] { return ended; });
  }
};

std::string sseLine(std::string_view result) {
  // Wraps one JSON-RPC result in a "data:" line and the blank line that ends an SSE event. Doubled
  // braces are fmt's literal braces.
  return fmt::format("data: {{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}}\n\n", result);
}
std::string message(std::string_view text) {
  // A step.message artifact with no artifactId and no append member, in task t1 and context c1.
  return sseLine(fmt::format(R"({{"kind":"artifact-update","taskId":"t1","contextId":"c1",)"
                             R"("artifact":{{"name":"step.message","parts":[{{"kind":"text","text":"{}"}}]}}}})",
                             text));
}
std::string status(std::string_view state, bool final, std::string_view text = "") {
  std::string msg = text.empty() ? "" : fmt::format(R"(,"message":{{"parts":[{{"kind":"text","text":"{}"}}]}})", text);
  return sseLine(
      fmt::format(R"({{"kind":"status-update","taskId":"t1","contextId":"c1","status":{{"state":"{}"{}}},"final":{}}})",
                  state, msg, final ? "true" : "false"));
}
// A chunk of artifact `id`; `append` continues the artifact's text.
std::string chunk(std::string_view id, std::string_view text, bool append) {
  // The artifactId and the append flag decide whether the Reader joins this text to the previous
  // chunk.
  return sseLine(
      fmt::format(R"({{"kind":"artifact-update","taskId":"t1","contextId":"c1","artifact":{{"artifactId":"{}",)"
                  R"("name":"step.message","parts":[{{"kind":"text","text":"{}"}}]}},"append":{}}})",
                  id, text, append ? "true" : "false"));
}
std::string directMessage(std::string_view role, std::string_view text) {
  // Carries no taskId and uses context c3, which is why the expected results show an empty task
  // and ctx=c3.
  return sseLine(fmt::format(R"({{"kind":"message","role":"{}","parts":[{{"kind":"text","text":"{}"}}],)"
                             R"("messageId":"m1","contextId":"c3"}})",
                             role, text));
}
std::string artifactData(std::string_view name, std::string_view json) {
  // The JSON is put into the data part unquoted, so it arrives as a JSON value and not as a
  // string.
  return sseLine(fmt::format(
      R"({{"kind":"artifact-update","artifact":{{"name":"{}","parts":[{{"kind":"data","data":{}}}]}}}})", name, json));
}

TEST(StreamBridge, TurnsEventsIntoScreenMessages) {
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  };
  const std::string task = sseLine(
      R"({"kind":"task","id":"t2","contextId":"c2","status":{"state":"completed"},)"
      R"("artifacts":[{"name":"step.message","parts":[{"kind":"text","text":"A"},{"kind":"text","text":"C"}]}]})");
  // Texts of separate events are joined by a blank line. A direct message from the user is
  // skipped. The first agent message ends the walk, so "Bye" and "never" are never read, and after
  // "canceled" the "late" chunk is not sent. Chunk a2 is sent without "+" even though it sets
  // append, because it belongs to another artifact. The chart case drops a tool call with an empty
  // name, an approval without an id, and a chart whose title is a number.
  const Case cases[] = {
      {"two chunks then final completed",
       message("A") + message("B") + status("completed", true),
       {"chunk 7: A", "chunk 7: B", "status 7: completed",
        "complete 7: completed task=t1 ctx=c1 err= response=A\n\nB"}},
      {"final status text joins the reply",
       message("A") + status("completed", true, "Done"),
       {"chunk 7: A", "status 7: completed", "complete 7: completed task=t1 ctx=c1 err= response=A\n\nDone"}},
      {"text without status completes at the end",
       message("A"),
       {"chunk 7: A", "complete 7: completed task= ctx= err= response=A"}},
      {"neither text nor status", ": keep-alive\n\nevent: message\n\n", {"complete 7: task= ctx= err= response="}},
      {"task after the stream adds only new texts",
       message("A") + task,
       {"chunk 7: A", "complete 7: completed task=t2 ctx=c2 err= response=A\n\nC"}},
      {"failed then end of stream",
       message("A") + status("failed", false, "broke"),
       {"chunk 7: A", "status 7: failed", "complete 7: failed task=t1 ctx=c1 err=broke response=A"}},
      {"canceled ends at once",
       status("canceled", false) + message("late"),
       {"status 7: canceled", "complete 7: canceled task=t1 ctx=c1 err= response="}},
      {"json-rpc error",
       message("A") + "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"boom\"}}\n",
       {"chunk 7: A", "complete 7: failed task= ctx= err=boom response="}},
      {"json-rpc error with array data",
       message("A") + "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"boom\",\"data\":[1,{}]}}\n",
       {"chunk 7: A", "complete 7: failed task= ctx= err=boom response="}},
      {"extra spaces, CRLF, junk lines skipped",
       "data:    " + message("A").substr(6) + "\r\ndata: {not json\n:comment\nevent: x\ndata:\n" +
           status("completed", true),
       {"chunk 7: A", "status 7: completed", "complete 7: completed task=t1 ctx=c1 err= response=A"}},
      {"direct agent message ends the exchange as completed",
       message("Hi") + directMessage("user", "echo") + directMessage("agent", "Hi") + directMessage("agent", "Bye") +
           message("never"),
       {"chunk 7: Hi", "status 7: completed", "complete 7: completed task= ctx=c3 err= response=Hi"}},
      {"direct agent message with new text",
       directMessage("agent", "Hello there"),
       {"chunk 7: Hello there", "status 7: completed", "complete 7: completed task= ctx=c3 err= response=Hello there"}},
      {"rejected status fails with the agent's text",
       message("A") + status("rejected", true, "I will not do that"),
       {"chunk 7: A", "status 7: rejected", "complete 7: failed task=t1 ctx=c1 err=I will not do that response=A"}},
      {"rejected task snapshot",
       sseLine(R"({"kind":"task","id":"t2","contextId":"c2","status":{"state":"rejected","message":)"
               R"({"parts":[{"kind":"text","text":"No"}]}}})"),
       {"complete 7: failed task=t2 ctx=c2 err=No response="}},
      {"input-required shows the question without completing",
       status("input-required", true, "Which one?"),
       {"status 7: input-required", "chunk 7: Which one?",
        "complete 7: awaitingInput task=t1 ctx=c1 err= response=Which one?"}},
      {"chunks of one artifact join without a separator",
       chunk("a1", "Hel", false) + chunk("a1", "lo ", true) + chunk("a1", "world", true) + chunk("a2", "Next", true) +
           status("completed", true),
       {"chunk 7: Hel", "chunk+ 7: lo ", "chunk+ 7: world", "chunk 7: Next", "status 7: completed",
        "complete 7: completed task=t1 ctx=c1 err= response=Hello world\n\nNext"}},
      {"final status repeating the streamed reply adds nothing",
       chunk("a1", "Hel", false) + chunk("a1", "lo", true) + message("B") + status("completed", true, "Hello"),
       {"chunk 7: Hel", "chunk+ 7: lo", "chunk 7: B", "status 7: completed",
        "complete 7: completed task=t1 ctx=c1 err= response=Hello\n\nB"}},
      {"tool call, approval and chart",
       artifactData("step.toolCall", R"({"toolName":"fs_read"})") +
           artifactData("step.toolCall", R"({"toolName":""})") +
           artifactData("step.approval", R"({"id":"ap1","toolName":"term","description":"run ls"})") +
           artifactData("step.approval", R"({"toolName":"no id"})") +
           artifactData("chart.data", R"({"title":"CPU","series":[{"name":"a","points":[{"ts":1,"v":2.5}]}]})") +
           artifactData("chart.data", R"({"title":5})") + status("completed", true),
       {"tool 7: fs_read", "approval 7: ap1 term run ls", "chart 7: CPU series=1", "status 7: completed",
        "complete 7: completed task=t1 ctx=c1 err= response="}},
  };
  // Each case gets its own Recorder and body. The generation 7 checks that every message carries
  // the exchange's number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    net::StringLineSource body(c.body);
    std::stop_source stop;
    // The 10-second deadline leaves the outcome to the body alone.
    processSSEStreamWithProgram(stop.get_token(), base::Deadline::after(10s), rec.fn(), body, 7);
    EXPECT_EQ(rec.lines, c.want);
  }
}

TEST(StreamBridge, LineRuleAndDoneContext) {
  // A line over 1 MiB is a read error; below it is read whole.
  {
    Recorder rec;
    // About 900 KiB of text plus the JSON wrapper stays under 1 MiB. The three expected lines are
    // the chunk, the status and the end.
    std::string big = message(std::string(900 * 1024, 'x')) + status("completed", true);
    net::StringLineSource body(big);
    // A default stop_token can never be stopped.
    processSSEStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), body, 1);
    ASSERT_EQ(rec.lines.size(), 3u);
    EXPECT_TRUE(rec.lines[2].starts_with("complete 1: completed")) << rec.lines[2].substr(0, 80);
  }
  {
    Recorder rec;
    // 1 MiB plus 10 bytes is over the limit. The read error is the only message: no chunk and no
    // StreamCompleteMsg.
    const std::string text = message(std::string(1024 * 1024 + 10, 'x'));
    net::StringLineSource body(text);
    processSSEStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), body, 1);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_TRUE(rec.lines[0].starts_with("error 1:")) << rec.lines[0];
  }
  // A context already done ends before the first line, without what was collected.
  {
    Recorder rec;
    const std::string text = message("A");
    net::StringLineSource body(text);
    std::stop_source stop;
    // The stop is requested before the walk. The check made before each line ends the exchange as
    // canceled at the first line, so chunk A is never sent.
    stop.request_stop();
    processSSEStreamWithProgram(stop.get_token(), base::Deadline::after(10s), rec.fn(), body, 2);
    EXPECT_EQ(rec.lines, std::vector<std::string>{"complete 2: canceled task= ctx= err= response="});
  }
  {
    Recorder rec;
    const std::string text = message("A");
    net::StringLineSource body(text);
    // A deadline of zero seconds is already expired at the first line. Nothing stops the token, so
    // the outcome is timedOut rather than canceled.
    processSSEStreamWithProgram({}, base::Deadline::after(0s), rec.fn(), body, 3);
    EXPECT_EQ(rec.lines, std::vector<std::string>{"complete 3: timedOut task= ctx= err= response="});
  }
}

TEST(StreamBridge, DecodesChartData) {
  auto chart = decodeChartData(
      R"({"chartType":"timeseries","title":"T","series":[{"name":"s","labels":{"host":"a"},)"
      R"("points":[{"ts":1700000000000,"v":1},{"ts":1700000060000,"v":2.5}]}],"timeRange":{"start":1,"end":2},"x":[]})");
  ASSERT_TRUE(chart) << chart.error().message;
  EXPECT_EQ(chart->chartType, "timeseries");
  ASSERT_EQ(chart->series.size(), 1u);
  EXPECT_EQ(chart->series[0].labels.at("host"), "a");
  // An integral "v" and a fractional one both decode to double. This point holds 2.5.
  EXPECT_EQ(chart->series[0].points[1], (chart::ChartPoint{1700000060000, 2.5}));
  ASSERT_TRUE(chart->timeRange);
  EXPECT_EQ(chart->timeRange->end, 2);
  // A "ts" of 1.5 is not integral, so getInt64 fails the whole record.
  EXPECT_FALSE(decodeChartData(R"({"series":[{"points":[{"ts":1.5}]}]})"));
  // "series" must be an array; an object fails. A root that is an array fails in the same way.
  EXPECT_FALSE(decodeChartData(R"({"series":{}})"));
  EXPECT_FALSE(decodeChartData("[1]"));
}

class StreamBridgeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1 ms delay between chunks makes the reply arrive in several reads, as a real stream would.
    devserver::Options o;
    o.chunkDelay = 1ms;
    server_ = std::make_unique<devserver::Server>(o);
    // Starting fails the setup, and with it the test, when the server cannot start.
    ASSERT_TRUE(server_->start());
  }
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(StreamBridgeHttp, SendsTheRequestAndStreamsTheReply) {
  assistant::Client client(server_->url(), "tok", "");
  Recorder rec;
  processStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), client, "hello there", "ctx-9", 4);
  // processStreamWithProgram returns only after it has reported, so this checks that an end
  // message arrived rather than waiting on another thread.
  ASSERT_TRUE(rec.waitEnded());
  ASSERT_FALSE(rec.lines.empty());
  // Task ids given by the dev server begin with "task-". The context comes back as the one sent.
  EXPECT_TRUE(rec.lines.back().starts_with("complete 4: completed task=task-")) << rec.lines.back();
  EXPECT_NE(rec.lines.back().find("ctx=ctx-9"), std::string::npos) << rec.lines.back();

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  // One POST with a JSON body, asking for an event stream and carrying the token as a bearer
  // credential.
  EXPECT_EQ(r.path, "/api/plugins/tesmiro-assistant-app/resources/api/v1/a2a/agents/tesmiro_assistant_cli");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  // The conversation goes in the message and, as before, in the params.
  EXPECT_NE(r.body.find(R"(,"contextId":"ctx-9"},"contextId":"ctx-9"}})"), std::string::npos) << r.body;
  // The text, a JSON-escaped newline, then the time context that processStreamWithProgram appends.
  EXPECT_NE(r.body.find(R"(hello there\n<context>)"), std::string::npos) << r.body;
}

// Replies of one chat go over the connection the first one opened.
TEST_F(StreamBridgeHttp, RepliesShareAConnection) {
  assistant::Client client(server_->url(), "tok", "");
  // Three replies in a row on one client. Each one must end before the next starts.
  for (int generation = 1; generation <= 3; ++generation) {
    Recorder rec;
    processStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), client, "hello", "", generation);
    ASSERT_TRUE(rec.waitEnded());
    EXPECT_TRUE(rec.lines.back().starts_with(fmt::format("complete {}: completed", generation))) << rec.lines.back();
  }
  // A single connection means each reply's body was finished within the grace period, leaving the
  // connection free for the next request.
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(StreamBridgeHttp, FailuresAndOutcomes) {
  // A status other than 200: one read of the body.
  {
    support::LoopbackServer s([](support::Connection& c) {
      if (!c.readRequest()) return;
      // 3000 bytes of body, more than the one read of 1024 takes.
      c.respond(401, std::string(3000, 'e'));
    });
    assistant::Client direct(s.url(), "tok", "");
    Recorder rec;
    processStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), direct, "x", "", 1);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_TRUE(rec.lines[0].starts_with("error 1: HTTP 401: eee")) << rec.lines[0];
    // The message holds at most 1024 bytes of the body after the prefix.
    EXPECT_LE(rec.lines[0].size(), std::string("error 1: HTTP 401: ").size() + 1024);
  }
  // Refused connection: an error, not an outcome.
  {
    // Nothing listens on port 1 of the loopback address. The open fails while the context is not
    // done, so the result is an error rather than an outcome.
    assistant::Client client("http://127.0.0.1:1", "tok", "");
    Recorder rec;
    processStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), client, "x", "", 2);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_TRUE(rec.lines[0].starts_with("error 2:")) << rec.lines[0];
  }
  // A zero time limit: timed out at once.
  {
    assistant::Client client(server_->url(), "tok", "");
    Recorder rec;
    processStreamWithProgram({}, base::Deadline::after(0s), rec.fn(), client, "x", "", 3);
    // No chunk or error comes before the end: only the timedOut outcome is sent.
    EXPECT_EQ(rec.lines, std::vector<std::string>{"complete 3: timedOut task= ctx= err= response="});
  }
  // Cancelled while the server is silent.
  {
    server_->setScenario("hang");
    assistant::Client client(server_->url(), "tok", "");
    Recorder rec;
    std::stop_source stop;
    // The jthread is joined when the block ends, so the test never leaves it running.
    std::jthread canceller([&] {
      // Waiting for the request ensures the stop lands while the reply is awaited, not before the
      // request is sent.
      server_->waitForRequests("/a2a/agents/", 1, 5s);
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    processStreamWithProgram(stop.get_token(), base::Deadline::after(10s), rec.fn(), client, "x", "", 5);
    // A failure once the stop was requested is reported as canceled, not as an error.
    EXPECT_EQ(rec.lines, std::vector<std::string>{"complete 5: canceled task= ctx= err= response="});
  }
}

// A 200 answer that is not an event stream: its JSON-RPC error ends the exchange as an error
// event in a stream would; anything else breaks it with an error naming the content type.
TEST(StreamBridgeAnswer, NotAnEventStream) {
  struct Case {
    const char* name;
    std::string contentType, body, want;
  };
  const std::string rpcError =
      R"({"jsonrpc":"2.0","id":"1","error":{"code":-32009,"message":"version not supported","data":[{"v":"0.3"}]}})";
  const std::string failed = "complete 1: failed task= ctx= err=version not supported response=";
  const std::string prefix = "error 1: server answered with content type ";
  // The content type is matched regardless of letter case and parameters. A working status gives
  // an end with no flags, a user message gives no reply, and a body of 1 MiB plus one byte is over
  // the 1048576-byte limit.
  const Case cases[] = {
      {"json error", "application/json", rpcError, failed},
      {"json error with charset", "application/json; charset=utf-8", rpcError, failed},
      {"type in other letter case", "APPLICATION/JSON", rpcError, failed},
      {"object data", "application/json",
       R"({"jsonrpc":"2.0","error":{"code":1,"message":"version not supported","data":{"a":null}}})", failed},
      {"a task result", "application/json",
       R"({"jsonrpc":"2.0","result":{"kind":"task","id":"t","contextId":"c","status":{"state":"completed"},)"
       R"("artifacts":[{"name":"step.message","parts":[{"kind":"text","text":"Done"}]}]}})",
       "complete 1: completed task=t ctx=c err= response=Done"},
      {"a working status result", "application/json",
       R"({"jsonrpc":"2.0","result":{"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"working"}}})",
       "complete 1: task=t ctx=c err= response="},
      {"an agent message result is the whole reply", "application/json",
       R"({"jsonrpc":"2.0","result":{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Hi"}],)"
       R"("messageId":"m","contextId":"c"}})",
       "complete 1: completed task= ctx=c err= response=Hi"},
      {"a user message result is no reply", "application/json",
       R"({"jsonrpc":"2.0","result":{"kind":"message","role":"user","parts":[{"kind":"text","text":"x"}],)"
       R"("messageId":"m","contextId":"c"}})",
       "complete 1: task= ctx= err= response="},
      {"a rejected task result", "application/json",
       R"({"jsonrpc":"2.0","result":{"kind":"task","id":"t","contextId":"c","status":{"state":"rejected",)"
       R"("message":{"role":"agent","parts":[{"kind":"text","text":"I will not do that"}]}}}})",
       "complete 1: failed task=t ctx=c err=I will not do that response="},
      {"html", "text/html", "<html>Bad gateway</html>",
       prefix + R"("text/html" instead of an event stream: the body is not a JSON-RPC response)"},
      {"empty", "application/json", "", prefix + R"("application/json" instead of an event stream: the body is empty)"},
      {"over-long", "application/json", std::string(1024 * 1024 + 1, ' ') + "{}",
       prefix + R"("application/json" instead of an event stream: the body is larger than 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference. Each case's server is used only within that iteration.
    support::LoopbackServer s([&](support::Connection& conn) {
      if (conn.readRequest()) conn.respond(200, c.body, {{"Content-Type", c.contentType}});
    });
    assistant::Client client(s.url(), "tok", "");
    Recorder rec;
    processStreamWithProgram({}, base::Deadline::after(10s), rec.fn(), client, "x", "", 1);
    ASSERT_FALSE(rec.lines.empty());
    // Only the last line is compared, because status or chunk messages may come before the end.
    EXPECT_EQ(rec.lines.back(), c.want);
  }
}

}  // namespace
}  // namespace chat
