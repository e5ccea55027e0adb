/*
 * Tests for the A2A event-stream reader and the helpers around it. Small string builders write the
 * "data:" lines of JSON-RPC responses, and process()/processText() feed them through a line source
 * into processA2ASSEStream. Each run returns an Outcome: the StreamResult, every callback event as
 * a streamEventJSON line, and every log line with its level prefix. expectResult compares all the
 * result flags against a Want. Approval cases post to a LoopbackServer whose RecordingResponder
 * keeps each request. Further tests cover submitApproval, the terminal approval handler (through
 * fmemopen and open_memstream), streamEventJSON and parseA2ASSEEvent on their own.
 */
#include "assistant/stream.h"

#include "support/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using assistant::StreamEvent;
using assistant::StreamResult;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Keeps every line, prefixed with its level.
class RecordingLogger final : public assistant::Logger {
 public:
  // The one-letter prefixes are what the tests match against, for example Contains("W: Timeout
  // after 30s") or Contains("I: Task completed!").
  void debug(std::string_view t) override { add("D: ", t); }
  void info(std::string_view t) override { add("I: ", t); }
  void warning(std::string_view t) override { add("W: ", t); }
  std::vector<std::string> lines() const {
    // lines() returns a copy made under the lock, so a caller never reads the vector while add()
    // is pushing to it.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(const char* level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(level + std::string(t));
  }
  // Mutable so that the const lines() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shorthands for the "data:" lines of a fixture.
std::string rpc(const std::string& result) { return R"(data: {"jsonrpc":"2.0","id":"r1","result":)" + result + "}"; }
// A task snapshot with id T and context C. `extra` is pasted after the status object inside the
// result, so it must begin with a comma, as in R"(,"metadata":{"error":"x"})". The state and all
// texts are pasted in unescaped, so they must contain no quotes or backslashes.
std::string task(const std::string& state, const std::string& extra = "") {
  return rpc(R"({"kind":"task","id":"T","contextId":"C","status":{"state":")" + state + R"("})" + extra + "}");
}
// A status-update whose optional agent message sits inside the status object. For example,
// status("completed", true, "Hello") gives
// "status":{"state":"completed","message":{...,"text":"Hello"...}},"final":true. When `text` is
// empty, no message member is written.
std::string status(const std::string& state, bool final, const std::string& text = "") {
  std::string message = text.empty()
                            ? ""
                            : R"(,"message":{"kind":"message","role":"agent","parts":[{"kind":"text","text":")" + text +
                                  R"("}],"messageId":"m1"})";
  // The state's closing quote, the optional message and the status object's closing brace are
  // added in this order; "final" is always written, as true or false.
  return rpc(R"({"kind":"status-update","taskId":"T","contextId":"C","status":{"state":")" + state + "\"" + message +
             "},\"final\":" + (final ? "true" : "false") + "}");
}
// An artifact-update whose artifactId is always "a1" and which has no append member. `parts` must
// be a raw JSON array.
std::string artifact(const std::string& name, const std::string& parts) {
  return rpc(R"({"kind":"artifact-update","taskId":"T","contextId":"C","artifact":{"artifactId":"a1","name":")" + name +
             R"(","parts":)" + parts + "}}");
}
// One text part in a "step.message" artifact. Because there is no append member, each call starts
// a new text, even though they all share the id a1.
std::string message(const std::string& text) {
  return artifact("step.message", R"([{"kind":"text","text":")" + text + "\"}]");
}
// A chunk of artifact `id`; `append` continues the artifact's text.
std::string chunk(const std::string& id, const std::string& text, bool append,
                  const std::string& name = "step.message") {
  // With an empty name, the name member is left out entirely. This builds the chunk that does not
  // name itself, which must still continue its artifact when append is true.
  std::string named = name.empty() ? "" : R"("name":")" + name + R"(",)";
  return rpc(R"({"kind":"artifact-update","taskId":"T","contextId":"C","artifact":{"artifactId":")" + id + R"(",)" +
             named + R"("parts":[{"kind":"text","text":")" + text + R"("}]},"append":)" + (append ? "true" : "false") +
             "}");
}
// A direct message result; `ids` are its members after "messageId".
std::string directMessage(const std::string& role, const std::string& text, const std::string& ids = "") {
  // Gives messageId m2. `ids` is pasted after it, so it must begin with a comma, as in
  // R"(,"contextId":"C")". With no ids, the result has neither taskId nor contextId.
  return rpc(R"({"kind":"message","role":")" + role + R"(","parts":[{"kind":"text","text":")" + text +
             R"("}],"messageId":"m2")" + ids + "}");
}
// A "step.toolCall" artifact whose data part holds toolName. toolCall("") gives an empty name,
// which the fixtures expect to produce no event.
std::string toolCall(const std::string& tool) {
  return artifact("step.toolCall", R"([{"kind":"data","data":{"toolName":")" + tool + "\"}}]");
}

// Every line ends in "\n", the last one too, so the source never sees a final line cut short.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Outcome {
  StreamResult result;
  std::vector<std::string> events;  // as JSON lines
  std::vector<std::string> logs;
};

// The stop token is default-constructed and never requested, and the deadline is 10s from now. 30
// is the timeoutSeconds that only shows up in "Timeout after 30s". "tok" comes back in the
// approval request as "Bearer tok". The default baseURL is only contacted when a fixture holds an
// approval.
Outcome process(net::LineSource& src, bool withCallback = true, const std::string& baseURL = "http://127.0.0.1:1",
                assistant::ApprovalHandler* handler = nullptr) {
  Outcome run;
  RecordingLogger logger;
  assistant::EventCallback cb;
  // Without a callback, cb stays empty, which the stream processor accepts. events then stays
  // empty, and errorEventEmitted stays false.
  if (withCallback) cb = [&](const StreamEvent& e) { run.events.push_back(assistant::streamEventJSON(e)); };
  run.result =
      assistant::processA2ASSEStream(src, {}, base::Deadline::after(10s), 30, logger, baseURL, "tok", handler, cb);
  // The logger is local to this call, so its lines are copied out before it is destroyed.
  run.logs = logger.lines();
  return run;
}

Outcome processText(const std::vector<std::string>& lines, bool withCallback = true) {
  std::string text = joinLines(lines);
  net::StringLineSource src(text);
  return process(src, withCallback);
}

// Every member defaults to empty or false, so a case names only what it expects to be set.
// expectResult checks each field, so any field a case leaves unnamed must stay at its default. The
// designated initializers must follow the declaration order.
struct Want {
  std::string taskID{}, contextID{};
  bool completed = false, timedOut = false, failed = false, canceled = false;
  std::string errorMessage{}, response{};
  bool errorEventEmitted = false;
  bool awaitingInput = false;
};

// responseTexts and charts are not compared here; KeepsTextsApartAndCollectsCharts checks them.
void expectResult(const StreamResult& got, const Want& want) {
  EXPECT_EQ(got.taskID, want.taskID);
  EXPECT_EQ(got.contextID, want.contextID);
  EXPECT_EQ(got.completed, want.completed);
  EXPECT_EQ(got.timedOut, want.timedOut);
  EXPECT_EQ(got.failed, want.failed);
  EXPECT_EQ(got.canceled, want.canceled);
  EXPECT_EQ(got.errorMessage, want.errorMessage);
  EXPECT_EQ(got.response, want.response);
  EXPECT_EQ(got.errorEventEmitted, want.errorEventEmitted);
  EXPECT_EQ(got.awaitingInput, want.awaitingInput);
}

const char* kIds = R"("taskId":"T","contextId":"C")";
// The expected event line with taskId T and contextId C right after type, in streamEventJSON's key
// order. For example, ev("message", R"("text":"A")") gives
// {"type":"message","taskId":"T","contextId":"C","text":"A"}.
std::string ev(const std::string& type, const std::string& rest = "") {
  return "{\"type\":\"" + type + "\"," + kIds + (rest.empty() ? "" : "," + rest) + "}";
}

// Completion announced at the end of the body carries the ids of the result,
// which only status updates and task snapshots set.
const std::string kSynthesised = R"({"type":"status","state":"completed","final":true})";

// Each case gives the body's lines, the exact event lines in order and the result expected. For
// example, in "json-rpc error ends at once", the ids T/C and the text A seen before the error are
// gone from the result. Only failed, "boom" and errorEventEmitted remain, and the line after the
// error is never read.
TEST(StreamProcessor, Fixtures) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    Want want;
  };
  // Worked case "chunks of one artifact join without a separator": the pieces "Hel", "lo " and
  // "world" of a1 give three events, two of them with append. The response is "Hello world". The
  // final status text repeats it, so no fourth message appears.
  const Case cases[] = {
      {"worked example",
       {task("submitted"), status("working", false), toolCall("Q"), message("Hello"),
        status("completed", true, "Hello"), message("after the end is never read")},
       {ev("status", R"("state":"working")"), ev("tool_call", R"("toolName":"Q")"), ev("message", R"("text":"Hello")"),
        ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Hello"}},
      {"messages then end of body: completion is synthesised",
       {message("A"), message("B")},
       {ev("message", R"("text":"A")"), ev("message", R"("text":"B")"), kSynthesised},
       {.completed = true, .response = "A\nB"}},
      {"final status repeats the last message: no duplicate",
       {message("A"), message("B"), status("completed", true, "B")},
       {ev("message", R"("text":"A")"), ev("message", R"("text":"B")"),
        ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "A\nB"}},
      {"final status brings new text",
       {message("A"), status("completed", true, "Summary")},
       {ev("message", R"("text":"A")"), ev("message", R"("text":"Summary")"),
        ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "A\nSummary"}},
      {"failed status is not the end",
       {message("partial"), status("failed", true, "quota exceeded"), message("late")},
       {ev("message", R"("text":"partial")"), ev("status", R"("state":"failed","final":true,"error":"quota exceeded")"),
        ev("message", R"("text":"late")")},
       {.taskID = "T",
        .contextID = "C",
        .failed = true,
        .errorMessage = "quota exceeded",
        .response = "partial\nlate",
        .errorEventEmitted = true}},
      {"json-rpc error ends at once with a fresh result",
       {task("working"), message("A"), R"(data: {"jsonrpc":"2.0","id":"r1","error":{"code":-32000,"message":"boom"}})",
        message("never")},
       {ev("message", R"("text":"A")"), R"({"type":"error","error":"boom"})"},
       {.failed = true, .errorMessage = "boom", .errorEventEmitted = true}},
      {"completed task then a non-final completed update: one completion",
       {task("completed",
             R"(,"artifacts":[{"artifactId":"a","name":"step.message","parts":[{"kind":"text","text":"Done"}]}])"),
        status("completed", false)},
       {ev("message", R"("text":"Done")"), ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Done"}},
      {"task text already streamed is not repeated",
       {message("Done"),
        task("completed",
             R"(,"artifacts":[{"artifactId":"a","name":"step.message","parts":[{"kind":"text","text":"Done"}]}])")},
       {ev("message", R"("text":"Done")"), ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Done"}},
      {"canceled status ends with an empty response",
       {message("A"), status("canceled", true), message("never")},
       {ev("message", R"("text":"A")"), ev("status", R"("state":"canceled","final":true)")},
       {.taskID = "T", .contextID = "C", .canceled = true}},
      {"canceled task snapshot does not end the stream",
       {task("canceled"), message("A")},
       {ev("status", R"("state":"canceled","final":true)"), ev("message", R"("text":"A")")},
       {.taskID = "T", .contextID = "C", .canceled = true, .response = "A"}},
      {"failed task with metadata error",
       {task("failed", R"(,"metadata":{"error":"model unavailable"})")},
       {ev("status", R"("state":"failed","final":true,"error":"model unavailable")")},
       {.taskID = "T",
        .contextID = "C",
        .failed = true,
        .errorMessage = "model unavailable",
        .errorEventEmitted = true}},
      {"lines that are not events are ignored",
       {"event: message", ": keep-alive comment", "id: 7", "retry: 100", "data:", "data:    ", "data: {not json",
        "data: [1,2]", R"(data: {"jsonrpc":"2.0","result":{"kind":5}})", R"(data: {"jsonrpc":"2.0","result":"text"})",
        R"(data: {"jsonrpc":"2.0","result":{"kind":"something-else"}})", "", "   ",
        R"(data:     {"jsonrpc":"2.0","id":"r1","result":{"kind":"artifact-update","taskId":"T","contextId":"C","artifact":{"name":"step.message","parts":[{"kind":"text","text":"spaced"}]}}}   )"},
       {ev("message", R"("text":"spaced")"), kSynthesised},
       {.completed = true, .response = "spaced"}},
      {"record that does not decode is skipped",
       {rpc(R"({"kind":"status-update","taskId":5,"status":{"state":"working"}})"), message("A")},
       {ev("message", R"("text":"A")"), kSynthesised},
       {.completed = true, .response = "A"}},
      {"parts: only non-empty text parts count, joined by newlines",
       {artifact(
            "step.message",
            R"([{"kind":"text","text":"one"},{"kind":"data","data":{}},{"kind":"text","text":""},{"kind":"text","text":"two"}])"),
        artifact("step.message", R"([{"kind":"text","text":""}])"),
        artifact("other.thing", R"([{"kind":"text","text":"x"}])"), toolCall(""),
        artifact("step.toolCall", R"([{"kind":"text","text":"not data"}])")},
       {ev("message", R"("text":"one\ntwo")"), kSynthesised},
       {.completed = true, .response = "one\ntwo"}},
      {"synthesised completion carries the ids of an earlier status",
       {status("working", false), message("A")},
       {ev("status", R"("state":"working")"), ev("message", R"("text":"A")"),
        ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "A"}},
      {"direct agent message is the whole reply and ends the exchange",
       {directMessage("agent", "Hi there", R"(,"contextId":"C")"), message("never read")},
       {R"({"type":"message","contextId":"C","text":"Hi there"})",
        R"({"type":"status","contextId":"C","state":"completed","final":true})"},
       {.contextID = "C", .completed = true, .response = "Hi there"}},
      {"direct message repeating a streamed text adds nothing",
       {task("working"), message("Hi"), directMessage("agent", "Hi", R"(,"taskId":"T","contextId":"C")")},
       {ev("message", R"("text":"Hi")"), ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Hi"}},
      {"direct message without ids keeps those of the task",
       {task("working"), directMessage("agent", "Hi")},
       {ev("message", R"("text":"Hi")"), ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Hi"}},
      {"the user's own message echoed back is not a reply",
       {directMessage("user", "hello", R"(,"contextId":"C")"), status("working", false)},
       {ev("status", R"("state":"working")")},
       {.taskID = "T", .contextID = "C"}},
      {"rejected status fails with the agent's text",
       {status("working", false), status("rejected", true, "I will not do that")},
       {ev("status", R"("state":"working")"),
        ev("status", R"("state":"rejected","final":true,"error":"I will not do that")")},
       {.taskID = "T",
        .contextID = "C",
        .failed = true,
        .errorMessage = "I will not do that",
        .errorEventEmitted = true}},
      {"rejected task snapshot fails with its status text",
       {rpc(R"({"kind":"task","id":"T","contextId":"C","status":{"state":"rejected","message":{"kind":"message",)"
            R"("role":"agent","parts":[{"kind":"text","text":"I will not do that"}],"messageId":"m3"}}})")},
       {ev("status", R"("state":"rejected","final":true,"error":"I will not do that")")},
       {.taskID = "T",
        .contextID = "C",
        .failed = true,
        .errorMessage = "I will not do that",
        .errorEventEmitted = true}},
      {"input-required keeps the agent's question without completing",
       {status("working", false), status("input-required", true, "Which dashboard?")},
       {ev("status", R"("state":"working")"), ev("message", R"("text":"Which dashboard?")"),
        ev("status", R"("state":"input-required","final":true)")},
       {.taskID = "T", .contextID = "C", .response = "Which dashboard?", .awaitingInput = true}},
      {"auth-required the same, also when not marked final",
       {status("auth-required", false, "Sign in first")},
       {ev("message", R"("text":"Sign in first")"), ev("status", R"("state":"auth-required")")},
       {.taskID = "T", .contextID = "C", .response = "Sign in first", .awaitingInput = true}},
      {"chunks of one artifact join without a separator",
       {chunk("a1", "Hel", false), chunk("a1", "lo ", true), chunk("a1", "world", true),
        status("completed", true, "Hello world")},
       {ev("message", R"("text":"Hel")"), ev("message", R"("text":"lo ","append":true)"),
        ev("message", R"("text":"world","append":true)"), ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Hello world"}},
      {"a further chunk that does not name itself still continues",
       {chunk("a1", "Hel", false), chunk("a1", "lo", true, ""), message("Next")},
       {ev("message", R"("text":"Hel")"), ev("message", R"("text":"lo","append":true)"),
        ev("message", R"("text":"Next")"), kSynthesised},
       {.completed = true, .response = "Hello\nNext"}},
      {"append of another artifact, or without append, starts a new text",
       {chunk("a1", "A", false), chunk("a2", "B", true), chunk("a2", "C", false), chunk("x", "unnamed", true, ""),
        status("completed", true, "C")},
       {ev("message", R"("text":"A")"), ev("message", R"("text":"B")"), ev("message", R"("text":"C")"),
        ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "A\nB\nC"}},
      {"input-required the agent then moved on from completes as usual",
       {status("input-required", false, "Which one?"), status("working", false), message("Done")},
       {ev("message", R"("text":"Which one?")"), ev("status", R"("state":"input-required")"),
        ev("status", R"("state":"working")"), ev("message", R"("text":"Done")"),
        ev("status", R"("state":"completed","final":true)")},
       {.taskID = "T", .contextID = "C", .completed = true, .response = "Which one?\nDone"}},
      {"end of body with neither text nor status: nothing set",
       {status("working", false)},
       {ev("status", R"("state":"working")")},
       {.taskID = "T", .contextID = "C"}},
  };
  // SCOPED_TRACE puts the case name in any failure. Each case gets a fresh source and logger
  // through processText.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = processText(c.lines);
    // The whole event vector is compared, so an extra, missing or reordered event fails, for
    // example a duplicated "B" message.
    EXPECT_EQ(run.events, c.events);
    expectResult(run.result, c.want);
  }
}

// Uses the first fixture's lines without the line after the end. Info lines carry the user-facing
// progress; debug lines carry the message, the status with its final flag, and the raw SSE line.
TEST(StreamProcessor, WorkedExampleLogs) {
  Outcome run = processText({task("submitted"), status("working", false), toolCall("Q"), message("Hello"),
                             status("completed", true, "Hello")});
  EXPECT_THAT(run.logs, Contains("I: Agent is working..."));
  EXPECT_THAT(run.logs, Contains("I: Using tool: Q"));
  EXPECT_THAT(run.logs, Contains("I: Task completed!"));
  EXPECT_THAT(run.logs, Contains("D: Message: Hello"));
  EXPECT_THAT(run.logs, Contains("D: Status: completed (final: true)"));
  EXPECT_THAT(run.logs, Contains(HasSubstr("D: SSE: data: {")));
}

TEST(StreamProcessor, LongMessageIsCutInTheDebugLine) {
  // The 150-character text is cut to its first 100 characters plus "..." in the debug line, while
  // the response keeps all 150.
  std::string text(150, 'a');
  Outcome run = processText({message(text)});
  EXPECT_THAT(run.logs, Contains("D: Message: " + std::string(100, 'a') + "..."));
  EXPECT_EQ(run.result.response, text);
}

TEST(StreamProcessor, ParseFailureIsLoggedAtDebugLevel) {
  // The first line is not JSON, so the SSE-level parse fails. The second is valid JSON-RPC, but
  // its task has a numeric id, so only the task record fails to decode.
  Outcome run = processText({"data: {oops", rpc(R"({"kind":"task","id":7})")});
  EXPECT_THAT(run.logs, Contains(HasSubstr("D: Failed to parse SSE event: ")));
  EXPECT_THAT(run.logs, Contains(HasSubstr("D: Failed to parse task: ")));
}

// The reply's texts are kept one by one next to the joined response, and the chart
// records of "chart.data" artifacts are collected without any event for them.
TEST(StreamProcessor, KeepsTextsApartAndCollectsCharts) {
  const std::string chart = R"({"title":"CPU","series":[]})";
  // The chart.data artifact has four parts: the CPU object, a null data part, a text part and a
  // Mem object. Only the two objects become charts, each kept as the JSON text shown.
  const std::vector<std::string> lines = {
      task("submitted"),
      message("First."),
      chunk("a2", "Second ", false),
      chunk("a2", "part.", true),
      artifact("chart.data", R"([{"kind":"data","data":)" + chart + R"(},{"kind":"data","data":null},)" +
                                 R"({"kind":"text","text":"not a chart"},{"kind":"data","data":{"title":"Mem"}}])"),
      status("completed", true, "First."),
  };
  // The same body is read with and without a callback, so collecting texts and charts must not
  // depend on events being sent.
  for (bool withCallback : {true, false}) {
    SCOPED_TRACE(withCallback);
    Outcome run = processText(lines, withCallback);
    EXPECT_TRUE(run.result.completed);
    // a2's two chunks join into one entry, "Second part.". The final status text "First." repeats
    // an earlier text, so it is not added a third time.
    EXPECT_EQ(run.result.response, "First.\nSecond part.");
    EXPECT_EQ(run.result.responseTexts, (std::vector<std::string>{"First.", "Second part."}));
    EXPECT_EQ(run.result.charts, (std::vector<std::string>{chart, R"({"title":"Mem"})"}));
    // The chart's title "CPU" must not reach any event.
    for (const auto& e : run.events) EXPECT_THAT(e, Not(HasSubstr("CPU")));
  }
  // A stream that ends without a final status keeps them too.
  Outcome ended = processText({message("Only."), artifact("chart.data", R"([{"kind":"data","data":{}}])")});
  EXPECT_EQ(ended.result.responseTexts, std::vector<std::string>{"Only."});
  EXPECT_EQ(ended.result.charts, std::vector<std::string>{"{}"});
}

// With no callback, the error is only logged at warning level, and errorEventEmitted stays false.
TEST(StreamProcessor, WithoutCallbackNothingIsAnnounced) {
  Outcome err = processText({R"(data: {"jsonrpc":"2.0","error":{"code":1,"message":"boom"}})"}, false);
  expectResult(err.result, {.failed = true, .errorMessage = "boom", .errorEventEmitted = false});
  EXPECT_THAT(err.logs, Contains("W: JSON-RPC error: boom"));

  // A failed status without a callback still fails the result with the status text, but no error
  // event counts as emitted.
  Outcome failed = processText({status("failed", true, "bad")}, false);
  expectResult(failed.result, {.taskID = "T", .contextID = "C", .failed = true, .errorMessage = "bad"});
  EXPECT_THAT(failed.logs, Contains("W: Task failed: bad"));
}

// Lines, then a read error.
class FailingSource final : public net::LineSource {
 public:
  // Hands out `lines` in order. After that, every call returns `err_`, so the processor meets the
  // error right after the last line.
  FailingSource(std::vector<std::string> lines, base::Error err) : lines_(std::move(lines)), err_(std::move(err)) {}
  // Never reports a normal end of input: the result is either true with a line, or the error.
  base::Result<bool> readLine(std::string& line) override {
    if (next_ < lines_.size()) {
      line = lines_[next_++];
      return true;
    }
    return std::unexpected(err_);
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  base::Error err_;
};

// An Errc::timedOut read error gives a result with only timedOut, here while the 10s deadline has
// not yet passed. The text A read before the error is dropped.
TEST(StreamProcessor, ReadErrorsGiveAFreshResult) {
  FailingSource timedOut({message("A")}, {base::Errc::timedOut, "POST \"x\": context deadline exceeded"});
  Outcome t = process(timedOut);
  expectResult(t.result, {.timedOut = true});
  EXPECT_THAT(t.logs, Contains("W: Timeout after 30s"));

  // Any other read error fails the result with the error's own text, logged as "SSE error: ...".
  FailingSource tooLong({message("A")}, {base::Errc::io, "line too long (more than 1048576 bytes)"});
  Outcome f = process(tooLong);
  expectResult(f.result, {.failed = true, .errorMessage = "line too long (more than 1048576 bytes)"});
  EXPECT_THAT(f.logs, Contains("W: SSE error: line too long (more than 1048576 bytes)"));

  // A cancelled read fails the result with the error text. `canceled` stays false, since that flag
  // follows the task's state and not the read.
  FailingSource cancelled({}, {base::Errc::cancelled, "POST \"x\": context canceled"});
  Outcome c = process(cancelled);
  expectResult(c.result, {.failed = true, .errorMessage = "POST \"x\": context canceled"});
}

// Approvals need a server to post the decision to.
class ApprovalServer {
 public:
  // The connection lambda captures its own copy of the shared responder, so requests() reads the
  // same record that the server fills.
  explicit ApprovalServer(int status, std::string body = "")
      : responder_(std::make_shared<support::RecordingResponder>(status, std::move(body))),
        server_([r = responder_](support::Connection& c) { (*r)(c); }) {}
  // The base ends in a slash, yet ApprovalIsAskedAndPosted expects the target
  // "/api/cli/v1/a2a/approval/ap-1", so the slash must not be doubled when the path is joined.
  std::string baseURL() const { return server_.url() + "/api/cli/v1/"; }
  std::vector<support::ReceivedRequest> requests() const { return responder_->requests(); }
  // Counts connections, so a test can show that no request was even attempted.
  int connections() const { return server_.connections(); }

 private:
  std::shared_ptr<support::RecordingResponder> responder_;
  support::LoopbackServer server_;
};

class FixedHandler final : public assistant::ApprovalHandler {
 public:
  explicit FixedHandler(bool answer) : answer_(answer) {}
  // Records each request it is asked about and always gives the same answer.
  bool handleApproval(const assistant::ApprovalRequest& r) override {
    seen.push_back(r);
    return answer_;
  }
  std::vector<assistant::ApprovalRequest> seen;

 private:
  bool answer_;
};

// A "step.approval" artifact whose data part carries the id, chat, tenant, user, tool name, tool
// input and description. These feed both the approval event and the posted body. approval("")
// gives an empty id.
std::string approval(const std::string& id) {
  return artifact(
      "step.approval",
      R"([{"kind":"data","data":{"id":")" + id +
          R"(","chatId":"chat-1","tenantId":"ten","userId":"usr","toolName":"terminal_execute","toolInput":{"command":"ls"},"description":"List files"}}])");
}

TEST(StreamProcessor, ApprovalIsAskedAndPosted) {
  ApprovalServer server(204);
  FixedHandler handler(true);
  std::string text = joinLines({approval("ap-1"), message("ran it")});
  net::StringLineSource src(text);
  Outcome run = process(src, true, server.baseURL(), &handler);

  ASSERT_EQ(handler.seen.size(), 1u);
  // toolInput reaches the handler as compact JSON text of the input object.
  EXPECT_EQ(handler.seen[0].toolInput, R"({"command":"ls"})");
  // The approval event carries the tool name, and its description as text, before the handler's
  // decision.
  EXPECT_EQ(run.events[0], ev("approval", R"("toolName":"terminal_execute","text":"List files")"));
  EXPECT_THAT(run.logs, Contains("I: Approved - continuing..."));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/cli/v1/a2a/approval/ap-1");
  // The posted body repeats id, chatId, tenantId and userId from the approval data, followed by
  // the decision, in this key order.
  EXPECT_EQ(got[0].body, R"({"id":"ap-1","chatId":"chat-1","tenantId":"ten","userId":"usr","approved":true})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].header("X-App-Source"), "cli");
  // The stream carries on after the approval, and the later text is the response.
  EXPECT_EQ(run.result.response, "ran it");
}

TEST(StreamProcessor, WithoutHandlerEveryApprovalIsDenied) {
  ApprovalServer server(200);
  std::string text = joinLines({approval("ap-2")});
  net::StringLineSource src(text);
  // With no handler, the approval is denied automatically, and the denial is still posted
  // (approved false). Status 200 counts as success.
  Outcome run = process(src, true, server.baseURL(), nullptr);
  EXPECT_THAT(run.logs, Contains("W: Approval required for terminal_execute but no handler available - auto-denying"));
  EXPECT_THAT(run.logs, Contains("I: Denied - skipping tool"));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].body, HasSubstr(R"("approved":false)"));
}

TEST(StreamProcessor, FailedSubmissionIsLoggedAndTheStreamGoesOn) {
  ApprovalServer server(500, "oops");
  FixedHandler handler(true);
  std::string text = joinLines({approval("ap-3"), message("still here")});
  net::StringLineSource src(text);
  // A 500 with body "oops" becomes submitApproval's error text, prefixed again by the log line.
  // The stream carries on, and completion is synthesised at the end of the body.
  Outcome run = process(src, true, server.baseURL(), &handler);
  EXPECT_THAT(run.logs, Contains("W: Failed to submit approval: failed to submit approval: HTTP 500: oops"));
  EXPECT_EQ(run.result.response, "still here");
  EXPECT_TRUE(run.result.completed);
}

// An approval with an empty id gives no event, never reaches the handler and opens no connection.
TEST(StreamProcessor, ApprovalWithoutIdIsIgnoredEntirely) {
  ApprovalServer server(204);
  FixedHandler handler(true);
  std::string text = joinLines({approval("")});
  net::StringLineSource src(text);
  Outcome run = process(src, true, server.baseURL(), &handler);
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(handler.seen.empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST(SubmitApproval, SuccessCodesAndErrors) {
  struct Case {
    int status;
    bool ok;
  };
  // 200, 202 and 204 succeed. 404 fails with a text that holds the status and the response body
  // "missing".
  for (Case c : {Case{200, true}, Case{202, true}, Case{204, true}, Case{404, false}}) {
    SCOPED_TRACE(c.status);
    ApprovalServer server(c.status, c.ok ? "" : "missing");
    auto st = assistant::submitApproval(server.baseURL(), "tok", "id1", "chat", false, "t", "u", {},
                                        base::Deadline::after(10s));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message, "failed to submit approval: HTTP 404: missing");
    }
  }
  // With nothing listening on this address, the failure is a transport error, reported with the
  // "failed to send approval: " prefix rather than an HTTP status.
  auto refused = assistant::submitApproval("http://127.0.0.1:1", "tok", "id1", "c", true, "t", "u", {},
                                           base::Deadline::after(10s));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, testing::StartsWith("failed to send approval: "));
}

TEST(InteractiveApprovalHandler, ApprovesOnlyYesAnswers) {
  struct Case {
    const char* input;
    bool want;
  };
  // "  YES \r\n" shows that blanks and the carriage return are trimmed and letter case ignored.
  // "y" with no newline is denied. An empty input is denied as well.
  const Case cases[] = {{"y\n", true}, {"yes\n", true},   {"  YES \r\n", true},          {"Y\n", true}, {"n\n", false},
                        {"\n", false}, {"sure\n", false}, {"y", false} /* no newline */, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string input = c.input;
    // An empty input reads from /dev/null, so the handler meets end of file at once.
    std::FILE* in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    char* outBuf = nullptr;
    std::size_t outLen = 0;
    // open_memstream collects the prompt. Its buffer and length are only read after fclose, which
    // updates them, and the buffer is then released with free.
    std::FILE* out = open_memstream(&outBuf, &outLen);
    assistant::InteractiveApprovalHandler handler(nullptr, in, out);
    bool got = handler.handleApproval({.toolName = "filesystem_read_file", .description = "Read a file"});
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(got, c.want);
    // The prompt is written without a newline and includes " - Read a file" because a description
    // was given.
    EXPECT_EQ(std::string(outBuf, outLen), "Approve filesystem_read_file - Read a file? [y/n]: ");
    std::free(outBuf);
  }
}

TEST(InteractiveApprovalHandler, AsksThroughTheLoggerWhenGivenOne) {
  auto logger = std::make_shared<RecordingLogger>();
  std::string input = "yes\n";
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  // With a logger and a null out stream, the question goes only to info(). It has no " - " part,
  // since the request has no description.
  assistant::InteractiveApprovalHandler handler(logger, in, nullptr);
  EXPECT_TRUE(handler.handleApproval({.toolName = "terminal_execute"}));
  std::fclose(in);
  EXPECT_EQ(logger->lines(), std::vector<std::string>{"I: Approve terminal_execute? [y/n]: "});
}

TEST(StreamEventJSON, KeepsKeyOrderAndLeavesOutEmptyMembers) {
  // An event with only a type set gives only the type key; every empty member is left out.
  EXPECT_EQ(assistant::streamEventJSON({.type = "status"}), R"({"type":"status"})");
  // With every member set except append, the keys come out in the fixed order, and append, being
  // false, is left out.
  EXPECT_EQ(
      assistant::streamEventJSON({.type = "status",
                                  .taskID = "T",
                                  .contextID = "C",
                                  .state = "failed",
                                  .final = true,
                                  .toolName = "x",
                                  .text = "t",
                                  .error = "e",
                                  .timeout = 5}),
      R"({"type":"status","taskId":"T","contextId":"C","state":"failed","final":true,"toolName":"x","text":"t","error":"e","timeout":5})");
}

TEST(ParseA2ASSEEvent, KeepsTheResultRaw) {
  // The result is kept byte for byte as it was sent, the space after the comma included, and the
  // id is read as "1".
  auto r = assistant::parseA2ASSEEvent(R"({"jsonrpc":"2.0","id":"1","result":{"kind":"task", "id":"T"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "1");
  EXPECT_EQ(r->result, R"({"kind":"task", "id":"T"})");  // as sent
  EXPECT_FALSE(assistant::parseA2ASSEEvent("{nope"));
}

// Error data of each JSON type, null and false included, is kept as its raw text and never
// converted; the message is still read as "m".
TEST(ParseA2ASSEEvent, ErrorDataOfAnyTypeIsKeptRaw) {
  for (std::string data : {R"([1, {"a":2}])", R"({"a":[]})", "-3.5", "null", "false", R"("text")"}) {
    SCOPED_TRACE(data);
    auto r =
        assistant::parseA2ASSEEvent(R"({"jsonrpc":"2.0","error":{"code":-32009,"message":"m","data":)" + data + "}}");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->message, "m");
    EXPECT_EQ(r->error->data, data);
  }
}

}  // namespace
