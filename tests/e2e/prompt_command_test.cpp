// The prompt command driven through the built program against the local
// substitute server, as a script or a person would run it.
#include "support/program_fixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <chrono>
#include <filesystem>

namespace cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

using e2e::jsonLines;
using e2e::readFile;
using e2e::writeFile;
using namespace std::chrono_literals;

// Prompts against the substitute server with a service-account token from the environment.
class Prompt : public e2e::DevServerTest {
 protected:
  // Prepends the subcommand and points the program at the substitute server through its
  // environment; `input` becomes the program's standard input, which the "-" and approval tests
  // depend on.
  e2e::RunResult prompt(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "prompt");
    return run(args, {{"TESMIRO_URL", server_->url()}, {"TESMIRO_SA_TOKEN", "sa-token"}}, false, std::move(input));
  }
  // The message exchanges the server recorded; `sentMessage(n)` reads them by position, so the
  // n-th entry belongs to the n-th message sent in the test.
  std::vector<devserver::RecordedRequest> a2aRequests() const { return requestsTo("/a2a/agents/"); }
  // The message text of the n-th message request, without the time-context block.
  std::string sentMessage(std::size_t n = 0) const {
    auto sent = a2aRequests();
    // Returns a marker instead of indexing past the end, so a missing request fails the comparison
    // with a readable value rather than crashing the test.
    if (sent.size() <= n) return "<nothing sent>";
    std::string text = json::parse(sent[n].body)["params"]["message"]["parts"][0]["text"];
    // Cuts at the last context block the client appends; if none is present, rfind gives npos and
    // substr keeps the whole text. Example: "hello\n<context>...</context>" becomes "hello".
    return text.substr(0, text.rfind("\n<context>"));
  }
  // For `e2e::Background` programs, which take a whole environment rather than changes: starts
  // from the fixture's clean environment and adds the same URL and token that `prompt` passes.
  e2e::EnvChanges serverEnv() const {
    e2e::EnvChanges env = cleanEnv();
    env["TESMIRO_URL"] = server_->url();
    env["TESMIRO_SA_TOKEN"] = "sa-token";
    return env;
  }
};

TEST_F(Prompt, TextModeCompletes) {
  auto r = prompt({"hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no --timeout the text output announces the 300 s default.
  EXPECT_THAT(r.out, StartsWith("Sending message (timeout: 300s)...\n"));
  EXPECT_THAT(r.out, HasSubstr("Task completed!\n✅ Completed!\n\n--- Response ---\n\nHello!"));
  EXPECT_TRUE(r.out.ends_with("\n\n----------------\n")) << r.out;
  EXPECT_EQ(r.err, "");
  auto sent = a2aRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sa-token");
  EXPECT_EQ(sent[0].header("X-App-Source"), "cli");
  EXPECT_THAT(sent[0].path, HasSubstr("/api/plugins/tesmiro-assistant-app/resources/api/v1/a2a/agents/"));
  auto body = json::parse(sent[0].body);
  EXPECT_THAT(body["params"]["message"]["parts"][0]["text"].get<std::string>(), StartsWith("hello\n<context>"));
}

TEST_F(Prompt, EventStreamIsOnlyJsonAndSavesTheContext) {
  auto r = prompt({"--json", "hi <there> & bye"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\\u003cthere\\u003e \\u0026 bye"));
  auto lines = jsonLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["type"], "status");
  EXPECT_EQ(lines.back()["type"], "status");
  EXPECT_EQ(lines.back()["state"], "completed");
  EXPECT_EQ(lines.back()["final"], true);
  // ordered_json keeps keys in the order they were parsed, so this checks that "type" is written
  // first on every line.
  for (const auto& l : lines) EXPECT_EQ(l.begin().key(), "type");
  std::string context = lines.back()["contextId"];
  // The state file holds exactly one line naming the context of the last completed exchange;
  // `--continue` below reads it back.
  EXPECT_EQ(readFile(stateFile()), "last-context-id: " + context + "\n");

  // --continue sends that conversation id after checking the server knows it.
  r = prompt({"--json", "--no-stream", "--continue", "again"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto obj = json::parse(r.out);
  EXPECT_EQ(obj["status"], "completed");
  EXPECT_EQ(obj["contextId"], context);
  EXPECT_FALSE(obj["response"].get<std::string>().empty());
  EXPECT_FALSE(obj["taskId"].get<std::string>().empty());
  // The single-object output is pretty-printed with two-space indentation and starts with
  // "taskId".
  EXPECT_THAT(r.out, StartsWith("{\n  \"taskId\": "));
  auto sent = a2aRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1].body)["params"]["contextId"], context);
  EXPECT_EQ(json::parse(sent[1].body)["params"]["message"]["contextId"], context);
  // A fresh conversation sends no contextId; only the continued one carries it, both in params and
  // inside the message.
  EXPECT_FALSE(json::parse(sent[0].body)["params"]["message"].contains("contextId"));
}

TEST_F(Prompt, OutcomesInEveryMode) {
  struct Case {
    const char* scenario;
    std::vector<std::string> flags;
    std::string wantText;    // text mode: a line on stdout or stderr
    std::string wantStatus;  // single-object mode
    std::string wantLast;    // event mode: the last line's type/error, or "" for "status"
  };
  // Each scenario name switches the substitute server's behaviour. An empty wantText (as for
  // "no-final") skips the text check, and "no-final" is still expected to finish as completed.
  const Case cases[] = {
      {"failed", {}, "❌ Request failed: ", "failed", ""},
      {"canceled", {}, "⚠️  Request was canceled", "canceled", ""},
      {"no-final", {}, "", "completed", ""},
      {"rpc-error", {}, "❌ Request failed: ", "failed", "error"},
      {"json-error",
       {},
       "❌ Request failed: The requested A2A protocol version is not supported (scripted)",
       "failed",
       "error"},
      {"http-401", {}, "❌ Request failed: HTTP 401: ", "failed", "error"},
      {"hang",
       {"--timeout", "1"},
       "⚠️  Request timed out after 1s. Task may still be processing.",
       "timeout",
       "timeout after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    server_->setScenario(c.scenario);
    // Removing the state file first means that finding it later can only come from this case's
    // run.
    fs::remove(stateFile());
    // A run exits with 0 only when the exchange completed; every other outcome, the timeout
    // included, exits with 1.
    bool completes = c.wantStatus == "completed";

    std::vector<std::string> args = c.flags;
    args.push_back("go");
    auto text = prompt(args);
    EXPECT_EQ(text.status, completes ? 0 : 1);
    if (!c.wantText.empty()) {
      EXPECT_THAT(text.out + text.err, HasSubstr(c.wantText));
    }
    // Only a completed exchange that named its conversation is remembered.
    if (!completes) {
      EXPECT_FALSE(fs::exists(stateFile()));
    }

    // The same arguments are reused for each mode. Here they become "--json --no-stream [flags]
    // go" for single-object mode.
    args.insert(args.begin(), {"--json", "--no-stream"});
    auto object = prompt(args);
    EXPECT_EQ(object.status, completes ? 0 : 1);
    auto obj = json::parse(object.out);
    EXPECT_EQ(obj["status"], c.wantStatus);
    // A timeout reports the limit in seconds as a number, here the 1 passed with --timeout.
    if (c.wantStatus == "timeout") {
      EXPECT_EQ(obj["timeout"], 1);
    }
    if (c.wantStatus == "failed") {
      EXPECT_FALSE(obj["error"].get<std::string>().empty());
    }

    // Dropping index 1 removes "--no-stream" and keeps "--json", giving event mode. Example:
    // {"--json","--no-stream","--timeout","1","go"} becomes {"--json","--timeout","1","go"}.
    args.erase(args.begin() + 1);
    auto events = prompt(args);
    EXPECT_EQ(events.status, completes ? 0 : 1);
    auto lines = jsonLines(events.out);
    ASSERT_FALSE(lines.empty());
    // Three kinds of expectation: empty means a final "status" line, "error" means an error event,
    // and anything else is the text of the last line's "error" field.
    if (c.wantLast.empty()) {
      EXPECT_EQ(lines.back()["type"], "status");
    } else if (c.wantLast == "error") {
      EXPECT_EQ(lines.back()["type"], "error");
    } else {
      EXPECT_EQ(lines.back()["error"], c.wantLast);
    }
    // A failure already announced as a status event is not repeated.
    int errors = 0;
    // Counts every line that carries an "error" key at all, whatever its type.
    for (const auto& l : lines) errors += l.contains("error") ? 1 : 0;
    EXPECT_LE(errors, 1);
  }
}

// A JSON-RPC error the server answers instead of a stream reads, in every mode, exactly as
// the same error inside a stream: same lines, same exit status.
TEST_F(Prompt, ErrorAnsweredInsteadOfAStreamReadsAsInAStream) {
  const std::string inStream = "internal agent error (scripted)";
  const std::string instead = "The requested A2A protocol version is not supported (scripted)";
  auto swapped = [&](std::string text) {
    // Replaces every occurrence of the in-stream text. The search resumes after the inserted text,
    // so the replacement itself is never rescanned.
    for (auto at = text.find(inStream); at != std::string::npos; at = text.find(inStream, at + instead.size())) {
      text.replace(at, inStream.size(), instead);
    }
    return text;
  };
  // Text mode, event-stream mode and single-object mode, in that order.
  const std::vector<std::string> modes[] = {{}, {"--json"}, {"--json", "--no-stream"}};
  for (const auto& flags : modes) {
    SCOPED_TRACE(testing::PrintToString(flags));
    std::vector<std::string> args = flags;
    args.push_back("go");
    // The in-stream error run serves as the reference; the answered-instead run must match it byte
    // for byte once the error texts are swapped.
    server_->setScenario("rpc-error");
    auto want = prompt(args);
    server_->setScenario("json-error");
    auto got = prompt(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, swapped(want.out));
    EXPECT_EQ(got.err, swapped(want.err));
    EXPECT_THAT(got.out + got.err, HasSubstr(instead));
  }
}

TEST_F(Prompt, FailuresBeforeTheExchangeKeepTheModesForm) {
  const std::string both = "cannot use both --context and --continue flags";
  // Conflicting flags are refused before any request. Text mode writes only to stderr, prefixed
  // with ❌.
  auto text = prompt({"--context", "c1", "--continue", "x"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "❌ " + both + "\n");

  auto object = prompt({"--json", "--no-stream", "--context", "c1", "--continue", "x"});
  EXPECT_EQ(object.status, 1);
  // Single-object mode puts the same text in an indented object with status "error" and writes
  // nothing to stderr.
  EXPECT_EQ(object.out, "{\n  \"status\": \"error\",\n  \"error\": \"" + both + "\"\n}\n");
  EXPECT_EQ(object.err, "");

  // No earlier run in this test has saved a context, so --continue has nothing to resume. Event
  // mode reports that as one compact error line.
  auto events = prompt({"--json", "--continue", "x"});
  EXPECT_EQ(events.status, 1);
  EXPECT_EQ(events.out, "{\"type\":\"error\",\"error\":\"no previous chat session found\"}\n");

  // The context is checked with the server first; an unknown id fails at that check and no message
  // is sent.
  auto unknown = prompt({"--context", "nope", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "❌ failed to validate context: chat not found: nope\n");
  EXPECT_TRUE(a2aRequests().empty()) << "nothing may be sent for an unknown conversation";

  // "chat-demo" is a conversation the substitute server knows, so the same flags succeed with it.
  auto known = prompt({"--json", "--no-stream", "--context", "chat-demo", "x"});
  EXPECT_EQ(known.status, 0) << known.err;
}

TEST_F(Prompt, ApprovalsAskInTextModeAndAreDeniedInJsonModes) {
  server_->setScenario("approval");
  // JSON modes never ask: the approval event appears on stdout, nothing goes to stderr, and the
  // server records a denial.
  auto denied = prompt({"--json", "run it"});
  auto lines = jsonLines(denied.out);
  bool sawApproval = false;
  for (const auto& l : lines) sawApproval |= l["type"] == "approval";
  EXPECT_TRUE(sawApproval);
  EXPECT_EQ(denied.err, "");

  // The answer is accepted despite the surrounding spaces and the capital letters.
  auto approved = prompt({"run it"}, " YES \n");
  EXPECT_THAT(approved.out, HasSubstr("? [y/n]: "));
  EXPECT_THAT(approved.out, HasSubstr("Approved - continuing..."));

  std::vector<bool> decisions;
  for (auto& r : server_->requests())
    if (r.path.find("/a2a/approval/") != std::string::npos) decisions.push_back(json::parse(r.body)["approved"]);
  // Decisions are recorded in run order: the JSON-mode denial first, then the text-mode approval.
  EXPECT_EQ(decisions, (std::vector<bool>{false, true}));
}

// The conversation lookup and the reply stream after it share one connection;
// an approval posted while the reply is still streaming needs a second one.
TEST_F(Prompt, RequestsOfOneRunShareAConnection) {
  // Looking up the chat and sending the message must reuse a single connection.
  auto continued = prompt({"--json", "--no-stream", "--context", "chat-demo", "x"});
  ASSERT_EQ(continued.status, 0) << continued.err;
  ASSERT_EQ(requestsTo("/chats/chat-demo").size(), 1u);
  EXPECT_EQ(server_->connections(), 1);

  // The connection count accumulates across runs, so only the difference counts: one connection
  // for the stream and one for the approval posted while it is open.
  const int before = server_->connections();
  server_->setScenario("approval");
  auto approved = prompt({"go"}, "y\n");
  ASSERT_EQ(approved.status, 0) << approved.err;
  ASSERT_EQ(requestsTo("/a2a/approval/").size(), 1u);
  EXPECT_EQ(server_->connections() - before, 2);
}

// A library preloaded to wrap the network (a proxy wrapper) sees the
// exchange's connections: libcurl's lookups are not bound past it.
TEST_F(Prompt, PreloadedLibrariesStillSeeTheConnections) {
  const fs::path log = home() / "connect.log";
  // This first run has no preload; the second run wraps the program with the connect-logging
  // library via LD_PRELOAD.
  auto r = prompt({"--json", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"prompt", "--json", "hi"}, {{"TESMIRO_URL", server_->url()},
                                       {"TESMIRO_SA_TOKEN", "sa-token"},
                                       {"LD_PRELOAD", TA_CONNECT_LOG_LIB},
                                       {"TA_CONNECT_LOG", log.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The wrapper's log must mention libcurl.so for the test to pass.
  EXPECT_THAT(readFile(log), HasSubstr("libcurl.so"));
}

TEST_F(Prompt, ZeroTimeoutMeansTheDefault) {
  // A zero --timeout is treated as unset, so the 300 s default is announced.
  auto r = prompt({"--timeout", "0", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Sending message (timeout: 300s)...\n"));
}

// On a pipe text mode prints exactly the specified lines, whatever the flags and the
// environment say about terminals and colours.
TEST_F(Prompt, PipedTextIsAsSpecifiedWhateverTheFlags) {
  // Single-object mode supplies the reply verbatim, so the text-mode output can be predicted
  // exactly. The reply keeps its markdown markers, and piped text must pass them through
  // unrendered.
  auto object = prompt({"--json", "--no-stream", "hello **there**"});
  ASSERT_EQ(object.status, 0) << object.err;
  const std::string response = json::parse(object.out)["response"];
  ASSERT_NE(response.find("**Tesmiro Assistant**"), std::string::npos) << response;
  const std::string want =
      "Sending message (timeout: 300s)...\nAgent is working...\nTask completed!\n✅ Completed!\n\n"
      "--- Response ---\n\n" +
      response + "\n\n----------------\n";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    e2e::EnvChanges env;
  };
  // Raw mode and settings that suggest a colour terminal or turn colour off must all give
  // identical bytes, because stdout is a pipe.
  const Case cases[] = {
      {"plain", {}, {}},
      {"raw", {"--raw"}, {}},
      {"colour terminal named", {}, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"COLUMNS", "40"}}},
      {"no colour", {}, {{"NO_COLOR", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"prompt"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("hello **there**");
    e2e::EnvChanges env = c.env;
    env["TESMIRO_URL"] = server_->url();
    env["TESMIRO_SA_TOKEN"] = "sa-token";
    auto r = run(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }

  // Control characters in the reply reach a pipe as they came.
  writeFile(root_ / "message.txt", "bell\x07 and \x1b[1mbold\n");
  // The message goes in through stdin. The output is expected to contain these bytes, so the
  // server's reply carries them back, and the bell and escape sequence must not be stripped or
  // rewritten.
  auto piped = prompt({"--raw", "-"}, readFile(root_ / "message.txt"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("bell\x07 and \x1b[1mbold"), std::string::npos) << piped.out;
}

TEST_F(Prompt, MessageAndAttachmentsFromPipesAndFiles) {
  // The trailing newline from stdin is trimmed from the message.
  auto piped = prompt({"--json", "--no-stream", "-"}, "why does this fail?\n");
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(sentMessage(0), "why does this fail?");

  writeFile(root_ / "logs" / "app.log", "ERROR ```boom```\nretrying\n");
  auto attached = prompt({"--attach", (root_ / "logs" / "app.log").string(), "--attach", "-", "what now?"},
                         "kubectl says: CrashLoopBackOff\n");
  ASSERT_EQ(attached.status, 0) << attached.out << attached.err;
  // Each attachment follows the message after a blank line, in --attach order, labelled by file
  // name or "stdin". The file's fence uses four backticks because its content holds three; the
  // stdin attachment uses three.
  EXPECT_EQ(sentMessage(1),
            "what now?\n\n````app.log\nERROR ```boom```\nretrying\n````\n\n```stdin\nkubectl says: "
            "CrashLoopBackOff\n```");

  // Without "-" standard input is not touched: a prompt whose standard input never
  // ends (a FIFO this very process holds open for writing) still completes.
  const fs::path fifo = root_ / "never-ends";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell opens the FIFO read-write on fd 3 first, so the later read-only open does not block.
  // Because it execs, the program keeps that write end itself, so its stdin can never reach
  // end-of-file.
  e2e::Background forever(e2e::Background::Program{{"/bin/sh", "-c", "exec 3<>\"$0\"; exec \"$@\" <\"$0\"",
                                                    fifo.string(), e2e::binaryPath(), "prompt", "hello"}},
                          serverEnv(), root_);
  // Completion is shown by the closing rule of the response block; if stdin were read, the run
  // would hang here.
  EXPECT_TRUE(forever.waitForOut("----------------\n", 20s)) << forever.out() << forever.err();
  EXPECT_EQ(forever.wait(10s), 0) << forever.err();
}

// Every refusal of "-" or --attach happens before anything is sent, in the form of the
// mode.
TEST_F(Prompt, InputRefusalsInEveryMode) {
  const std::string big = (root_ / "big.log").string();
  // 1 MiB plus one byte, the smallest size over the limit.
  writeFile(big, std::string(1024 * 1024 + 1, 'x'));
  const std::string image = (root_ / "image.png").string();
  // The length is given explicitly so the string keeps the bytes after the first NUL.
  writeFile(image, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  std::vector<std::string> quarters;
  for (int i = 0; i < 5; ++i) {
    quarters.push_back((root_ / fmt::format("part{}.txt", i)).string());
    // Each file is 1048566 bytes, under 1 MiB. Four together make 4194264 bytes, still under 4 MiB
    // (4194304), so all five are needed to exceed it.
    writeFile(quarters.back(), std::string(1024 * 1024 - 10, 'a'));
  }
  const std::string missing = (root_ / "missing.txt").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, error;
  };
  std::vector<std::string> five;
  for (const auto& q : quarters) five.insert(five.end(), {"--attach", q});
  five.push_back("q");
  const Case cases[] = {
      {"message too large", {"-"}, std::string(1024 * 1024 + 1, 'm'), "standard input is larger than 1 MiB"},
      {"empty message", {"-"}, "\n\n", "the message read from standard input is empty"},
      {"file too large", {"--attach", big, "q"}, "", "attachment \"" + big + "\" is larger than 1 MiB"},
      {"too much together", five, "", "attachments are larger than 4 MiB together"},
      {"binary file",
       {"--attach", image, "q"},
       "",
       "attachment \"" + image + "\" is a binary file (it holds a NUL byte); only text can be attached"},
      {"missing file",
       {"--attach", missing, "q"},
       "",
       "failed to read attachment \"" + missing + "\": No such file or directory"},
      {"standard input as message and attachment",
       {"--attach", "-", "-"},
       "x",
       "standard input is already the message (\"-\"); it cannot be attached too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = prompt(c.args, c.input);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "❌ " + c.error + "\n");

    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--json", "--no-stream"});
    auto object = prompt(args, c.input);
    EXPECT_EQ(object.status, 1);
    // Compared as parsed JSON, so the indentation does not matter here.
    EXPECT_EQ(json::parse(object.out), (json{{"status", "error"}, {"error", c.error}}));
    EXPECT_EQ(object.err, "");

    args.erase(args.begin() + 1);
    auto events = prompt(args, c.input);
    EXPECT_EQ(events.status, 1);
    // Event mode must produce exactly one compact line; ordered_json keeps "type" before "error"
    // when it is dumped.
    EXPECT_EQ(events.out, json({{"type", "error"}, {"error", c.error}}).dump() + "\n");
  }
  // Checked once after every case in every mode, since every refusal must come before the
  // exchange.
  EXPECT_TRUE(a2aRequests().empty()) << "nothing may be sent for a refused input";
}

// Approval questions after "-" used up standard input: with no terminal to ask on, each
// is denied as at the end of input.
TEST_F(Prompt, ApprovalWithoutATerminalAfterStandardInputIsDenied) {
  server_->setScenario("approval");
  // setsid -w runs the program in a new session with no controlling terminal and waits for its
  // exit status. The "-" consumes the piped message, so the approval question finds neither a
  // terminal nor any input left.
  e2e::Background run(e2e::Background::Program{{"/bin/sh", "-c", "printf 'run it' | exec setsid -w \"$0\" prompt -",
                                                e2e::binaryPath()}},
                      serverEnv(), root_);
  ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
  // The question is printed, the empty answer ends the line, and the tool is denied; the run still
  // exits with 0.
  EXPECT_NE(run.out().find("? [y/n]: \nDenied - skipping tool\n"), std::string::npos) << run.out();
  auto decisions = requestsTo("/a2a/approval/");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(json::parse(decisions[0].body)["approved"], false);
}

}  // namespace
}  // namespace cli
