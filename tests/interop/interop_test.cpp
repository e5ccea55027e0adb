// The prompt command against an A2A server built on the JavaScript SDK
// (server.mjs beside this file), in all three output modes: the program must
// understand a peer it was not written together with.
#include "base/process.h"
#include "support/program_fixture.h"
#include "support/tmux.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>

namespace interop {
namespace {

namespace fs = std::filesystem;
using e2e::jsonLines;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;

const fs::path kServerDir = TA_INTEROP_DIR;
const std::string kToken = "interop-token";

// Replaces every "{context}" in `text` with `context`.
std::string withContext(std::string text, const std::string& context) {
  for (auto at = text.find("{context}"); at != std::string::npos; at = text.find("{context}", at + context.size()))
    text.replace(at, 9, context);
  return text;
}

json withContext(json value, const std::string& context) {
  if (value.is_string()) return withContext(value.get<std::string>(), context);
  if (value.is_structured()) {
    for (auto& member : value) member = withContext(member, context);
  }
  return value;
}

// The SDK server for one test, on a port of its own, of the SDK line sdk_.
class Interop : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    std::string node = base::findProgram("node");
    if (node.empty()) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
    if (!fs::exists(kServerDir / "node_modules/@a2a-js/sdk/package.json"))
      GTEST_SKIP() << "the SDK is not installed in " << kServerDir.string()
                   << " (scripts/install-deps.sh runs npm ci there)";
    server_ =
        std::make_unique<e2e::Background>(e2e::Background::Program{{node, (kServerDir / "server.mjs").string(), "--sdk",
                                                                    sdk_, "--token", kToken, "--lifetime", "120"}},
                                          e2e::EnvChanges{}, kServerDir);
    ASSERT_TRUE(server_->waitForOut("\n", std::chrono::seconds(30))) << server_->err();
    std::string out = server_->out();
    std::string first = out.substr(0, out.find('\n'));
    // The server declines an SDK line that does not support this Node.
    if (first.starts_with("skip: ")) {
      EXPECT_EQ(server_->wait(std::chrono::seconds(10)), 0) << server_->err();
      server_.reset();
      GTEST_SKIP() << first.substr(6);
    }
    ASSERT_TRUE(first.starts_with("port ")) << out << server_->err();
    url_ = "http://127.0.0.1:" + first.substr(5);
  }

  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(std::chrono::seconds(10)), 0) << server_->err();
  }

  e2e::RunResult prompt(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "prompt");
    return run(args, {{"TESMIRO_URL", url_}, {"TESMIRO_SA_TOKEN", kToken}}, false, std::move(input));
  }

  // Starts a conversation with the server and returns its id.
  std::string startConversation() {
    auto r = prompt({"--json", "--no-stream", "converse"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto object = json::parse(r.out);
    EXPECT_THAT(object.value("response", ""), HasSubstr("Starting conversation"));
    return object.value("contextId", "");
  }

  std::string sdk_ = "0.3";
  std::unique_ptr<e2e::Background> server_;
  std::string url_;
};

// One scenario of the server and what the program must make of it. Texts may
// hold "{context}": the id of a conversation started before the case runs.
struct Case {
  std::string name{};
  std::vector<std::string> flags{};    // before the message, in every mode
  std::string status{};                // "completed", "failed", "canceled" or "unknown"
  std::string response{};              // the reply, when completed; the agent's question, when unknown
  std::string error{};                 // the error text, when failed
  bool ids = true;                     // the outcome names the task and conversation
  bool task = true;                    // ... and there is a task (not so for a direct message)
  std::vector<json> events{};          // the event stream, ids left out
  std::vector<std::string> textOut{};  // more lines text mode prints on standard output
  std::string textInput{};             // standard input in text mode
  std::string textResponse{};          // the reply in text mode when it differs
  std::string sdk{};                   // the only SDK line that has the scenario, if any
};

// A case against one SDK line.
struct Run {
  Case c;
  std::string sdk;
};

void PrintTo(const Run& r, std::ostream* os) { *os << r.c.name << " on SDK " << r.sdk; }

const json kWorking = {{"type", "status"}, {"state", "working"}};
const json kCompleted = {{"type", "status"}, {"state", "completed"}, {"final", true}};
json message(const std::string& text) { return {{"type", "message"}, {"text", text}}; }
json appended(const std::string& text) { return {{"type", "message"}, {"text", text}, {"append", true}}; }
json inputRequired(bool final) {
  json status = {{"type", "status"}, {"state", "input-required"}};
  if (final) status["final"] = true;
  return status;
}
const char* const kQuestion = "Which dashboard do you mean?";
const json kEndedUnexpectedly = {{"type", "error"}, {"error", "stream ended unexpectedly"}};

const Case kCases[] = {
    {.name = "two-chunks",
     .status = "completed",
     .response = "Hello\nworld",
     .events = {kWorking, message("Hello"), message("world"), kCompleted},
     .textOut = {"Agent is working...\n", "Task completed!\n"}},
    {.name = "fail",
     .status = "failed",
     .error = "model quota exceeded",
     .events = {kWorking,
                {{"type", "status"}, {"state", "failed"}, {"final", true}, {"error", "model quota exceeded"}}}},
    {.name = "cancel",
     .status = "canceled",
     .events = {kWorking, {{"type", "status"}, {"state", "canceled"}, {"final", true}}}},
    {.name = "tool-call",
     .status = "completed",
     .response = "Found 3 dashboards.",
     .events = {kWorking,
                {{"type", "tool_call"}, {"toolName", "list_dashboards"}},
                message("Found 3 dashboards."),
                kCompleted},
     .textOut = {"Using tool: list_dashboards\n"}},
    {.name = "final-text",
     .status = "completed",
     .response = "The answer is 42.",
     .events = {kWorking, message("The answer is 42."), kCompleted}},
    // Approved at the terminal in text mode; denied without asking in the JSON modes.
    {.name = "approval",
     .status = "completed",
     .response = "Not run: run_command (denied)",
     .events = {kWorking,
                {{"type", "approval"}, {"toolName", "run_command"}, {"text", "List the project files"}},
                message("Not run: run_command (denied)"),
                kCompleted},
     .textOut = {"Approve run_command - List the project files? [y/n]: ", "Approved - continuing...\n"},
     .textInput = "y\n",
     .textResponse = "Approved: run_command ran"},
    // A deployment that does not stream answers with one JSON-RPC error
    // (status 200, application/json) before any event.
    {.name = "no-streaming",
     .status = "failed",
     .error = "Unsupported operation: Method message/stream requires streaming capability.",
     .ids = false,
     .events = {{{"type", "error"},
                 {"error", "Unsupported operation: Method message/stream requires streaming capability."}}}},
    // The same from a deployment that no longer speaks the client's
    // protocol version (the SDK's own refusal).
    {.name = "version-refused",
     .status = "failed",
     .error = "The requested A2A protocol version '0.3' is not supported. Supported versions: 1.0",
     .ids = false,
     .events = {{{"type", "error"},
                 {"error", "The requested A2A protocol version '0.3' is not supported. Supported versions: 1.0"}}},
     .sdk = "1.3"},
    // A JSON-RPC error whose data is a list.
    {.name = "array-data",
     .status = "failed",
     .error = "Invalid message parts",
     .ids = false,
     .events = {{{"type", "error"}, {"error", "Invalid message parts"}}}},
    // Neither an event stream nor a JSON-RPC answer.
    {.name = "html-page",
     .status = "failed",
     .error = "server answered with content type \"text/html; charset=utf-8\" instead of an event stream: the body "
              "is not a JSON-RPC response",
     .ids = false,
     .events = {{{"type", "error"},
                 {"error",
                  "server answered with content type \"text/html; charset=utf-8\" instead of an event stream: the "
                  "body is not a JSON-RPC response"}}},
     .sdk = "0.3"},
    // The agent answers with a message instead of a task.
    {.name = "direct-message",
     .status = "completed",
     .response = "Hello from a message",
     .task = false,
     .events = {message("Hello from a message"), kCompleted},
     .textOut = {"Task completed!\n"}},
    // The agent refuses with a reason: a failure whose text is shown.
    {.name = "rejected",
     .status = "failed",
     .error = "I will not do that",
     .events = {kWorking,
                {{"type", "status"}, {"state", "rejected"}, {"final", true}, {"error", "I will not do that"}}}},
    // Chunks of one artifact make one text; each event carries its chunk.
    {.name = "chunks",
     .status = "completed",
     .response = "Hello world",
     .events = {kWorking, message("Hel"), appended("lo "), appended("world"), kCompleted}},
    // ... and a final status that repeats the joined reply adds nothing.
    {.name = "chunks-repeated",
     .status = "completed",
     .response = "Hello world",
     .events = {kWorking, message("Hel"), appended("lo "), appended("world"), kCompleted}},
    // The agent asks a question: shown, but the request did not complete. Only
    // the 0.3 line marks the question final.
    {.name = "input-required",
     .status = "unknown",
     .response = kQuestion,
     .events = {kWorking, message(kQuestion), inputRequired(true), kEndedUnexpectedly},
     .sdk = "0.3"},
    {.name = "input-required",
     .status = "unknown",
     .response = kQuestion,
     .events = {kWorking, message(kQuestion), inputRequired(false), kEndedUnexpectedly},
     .sdk = "1.3"},
    // The server must answer within the conversation the program names.
    {.name = "converse",
     .flags = {"--context", "{context}"},
     .status = "completed",
     .response = "Continuing conversation {context}",
     .events = {kWorking, message("Continuing conversation {context}"), kCompleted}},
};

class InteropScenario : public Interop, public ::testing::WithParamInterface<Run> {
 protected:
  void SetUp() override {
    sdk_ = GetParam().sdk;
    Interop::SetUp();
  }
};

TEST_P(InteropScenario, InEveryMode) {
  const Case& c = GetParam().c;
  std::string context;
  for (const auto& f : c.flags) {
    if (f.find("{context}") != std::string::npos && context.empty()) context = startConversation();
  }
  std::vector<std::string> args;
  for (const auto& f : c.flags) args.push_back(withContext(f, context));
  args.push_back(c.name + " please");
  const bool completed = c.status == "completed";
  const std::string response = withContext(c.response, context);

  {
    SCOPED_TRACE("text mode");
    auto r = prompt(args, c.textInput);
    EXPECT_EQ(r.status, completed ? 0 : 1) << r.out << r.err;
    for (const auto& line : c.textOut) EXPECT_THAT(r.out, HasSubstr(line));
    if (completed) {
      std::string reply = c.textResponse.empty() ? response : c.textResponse;
      EXPECT_TRUE(r.out.ends_with("✅ Completed!\n\n--- Response ---\n\n" + reply + "\n\n----------------\n")) << r.out;
    } else if (c.status == "failed") {
      EXPECT_THAT(r.err, HasSubstr("❌ Request failed: " + c.error + "\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("Completed!")));
    } else if (c.status == "unknown") {
      EXPECT_THAT(r.err, HasSubstr("⚠️  The assistant needs more input: " + response + "\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("Completed!")));
    } else {
      EXPECT_THAT(r.err, HasSubstr("⚠️  Request was canceled\n"));
    }
  }

  std::string taskId, contextId;
  {
    SCOPED_TRACE("single-object mode");
    std::vector<std::string> flags = {"--json", "--no-stream"};
    flags.insert(flags.end(), args.begin(), args.end());
    auto r = prompt(flags);
    EXPECT_EQ(r.status, completed ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    json object = json::parse(r.out);
    taskId = object.value("taskId", "");
    contextId = object.value("contextId", "");
    json want = json::object();
    if (c.ids) {
      EXPECT_EQ(taskId.empty(), !c.task) << r.out;
      EXPECT_FALSE(contextId.empty()) << r.out;
      if (c.task) want["taskId"] = taskId;
      want["contextId"] = contextId;
    }
    want["status"] = c.status;
    if (!response.empty()) want["response"] = response;
    if (!c.error.empty()) want["error"] = c.error;
    EXPECT_EQ(object, want);
    if (!context.empty()) {
      EXPECT_EQ(contextId, context);
    }
  }

  {
    SCOPED_TRACE("event-stream mode");
    std::vector<std::string> flags = {"--json"};
    flags.insert(flags.end(), args.begin(), args.end());
    auto r = prompt(flags);
    EXPECT_EQ(r.status, completed ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto events = jsonLines(r.out);
    // Every event of the exchange names the same task and conversation.
    std::set<std::string> tasks, contexts;
    for (auto& e : events) {
      // The closing error of an exchange that did not complete names neither.
      if (c.ids && e.value("type", "") != "error") {
        tasks.insert(e.value("taskId", ""));
        contexts.insert(e.value("contextId", ""));
      }
      e.erase("taskId");
      e.erase("contextId");
    }
    if (c.ids) {
      EXPECT_EQ(tasks.size(), 1u);
      EXPECT_EQ(contexts.size(), 1u);
      EXPECT_EQ(tasks.contains(""), !c.task) << r.out;
      EXPECT_FALSE(contexts.contains("")) << r.out;
      if (!context.empty()) {
        EXPECT_EQ(contexts, std::set<std::string>{context});
      }
    }
    std::vector<json> want;
    for (const auto& e : c.events) want.push_back(withContext(e, context));
    EXPECT_EQ(events, want) << r.out;
  }
}

// --continue picks up the conversation of the last completed exchange.
TEST_F(Interop, ContinueResumesTheLastConversation) {
  std::string context = startConversation();
  ASSERT_FALSE(context.empty());
  auto r = prompt({"--json", "--no-stream", "--continue", "converse"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto object = json::parse(r.out);
  EXPECT_EQ(object.value("contextId", ""), context);
  EXPECT_EQ(object.value("response", ""), "Continuing conversation " + context);
}

int count(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// The chat shows what the SDK's replies say: a message answer, chunks of one
// artifact as one text, a rejection's reason, and an agent's question.
class InteropChat : public Interop, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    sdk_ = GetParam();
    Interop::SetUp();
  }
};

TEST_P(InteropChat, ShowsEveryKindOfReply) {
  support::TmuxSession tmux("interop-chat-" + sdk_);
  const std::string script = fmt::format(
      "env -i HOME='{}' PATH=/usr/bin:/bin TERM=\"$TERM\" LANG=C.UTF-8 TESMIRO_URL='{}' TESMIRO_SA_TOKEN='{}' '{}' "
      "chat; echo CHAT-EXIT:$?; exec sleep 600",
      home().string(), url_, kToken, TA_BINARY);
  ASSERT_TRUE(tmux.start(script, 100, 50));
  ASSERT_TRUE(tmux.waitForText("Type your message...")) << tmux.last();
  // Each reply is complete once the input takes keys again.
  auto ask = [&](const std::string& text, const std::string& shown) {
    tmux.type(text);
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.waitForText(shown)) << text << "\n" << tmux.last();
    EXPECT_TRUE(tmux.waitForText("Enter: send |")) << text << "\n" << tmux.last();
  };
  ask("chunks please", "Hello world");
  ask("chunks-repeated please", "Hello world");
  ask("direct-message please", "Hello from a message");
  ask("rejected please", "Error: I will not do that");
  ask("input-required please", "Which dashboard do you mean?");
  const std::string screen = tmux.last();
  EXPECT_EQ(screen.find("Hel\n"), std::string::npos) << screen;
  EXPECT_EQ(count(screen, "Hello world"), 2) << screen;
  EXPECT_EQ(screen.find("Error: Request"), std::string::npos) << screen;
  tmux.keys({"C-c"});
  EXPECT_TRUE(tmux.waitForText("CHAT-EXIT:0")) << tmux.last();
}

INSTANTIATE_TEST_SUITE_P(Sdk, InteropChat, ::testing::Values("0.3", "1.3"),
                         [](const ::testing::TestParamInfo<std::string>& line) {
                           return "sdk_" + std::string(1, line.param[0]) + "_" + line.param.substr(2);
                         });

// Every case against every SDK line that has its scenario.
template <std::size_t N>
std::vector<Run> runs(const Case (&cases)[N]) {
  std::vector<Run> out;
  for (const Case& c : cases) {
    for (const char* sdk : {"0.3", "1.3"}) {
      if (c.sdk.empty() || c.sdk == sdk) out.push_back({c, sdk});
    }
  }
  return out;
}

// Test names are the scenario and the line, e.g. InteropScenario.InEveryMode/two_chunks_sdk_0_3.
std::string runName(const ::testing::TestParamInfo<Run>& info) {
  std::string name = info.param.c.name + "_sdk_" + info.param.sdk;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return ch == '-' || ch == '.'; }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sdk, InteropScenario, ::testing::ValuesIn(runs(kCases)), runName);

}  // namespace
}  // namespace interop
