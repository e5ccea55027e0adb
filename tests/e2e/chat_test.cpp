// Drives `tesmiro-assistant chat` in a real terminal (tmux) against the substitute server
// running in this process: streaming, queueing, steering, cancelling, approvals, charts,
// history, resuming, resizing, and the terminal left as it was.
#include "base/process.h"
#include "devserver/server.h"
#include "style/color.h"
#include "style/palette.h"
#include "support/scoped.h"
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

class ChatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    devserver::Options o;
    o.chunkDelay = 20ms;
    server_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(server_->start());
    tmux_ = std::make_unique<support::TmuxSession>(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    tmux_.reset();
    if (server_) server_->stop();
  }

  fs::path configDir() const { return home_.path() / ".config/tesmiro-assistant"; }

  // Starts the chat with `args`; the shell around it reports the exit status and whether
  // the terminal modes are as before, then keeps the window open.
  // `env` adds variables ("NAME='value' ...") to the chat's otherwise empty environment.
  void startChat(const std::string& args, int width = 100, int height = 30, const std::string& env = "") {
    const std::string script = fmt::format(
        "before=$(stty -g); env -i HOME='{}' PATH=/usr/bin:/bin TERM=\"$TERM\" LANG=C.UTF-8 TESMIRO_URL='{}' "
        "TESMIRO_SA_TOKEN=dev-token {} '{}' chat {} 2>/tmp/ta-chat-e2e-$$.err; echo CHAT-EXIT:$?; "
        "cat /tmp/ta-chat-e2e-$$.err; rm -f /tmp/ta-chat-e2e-$$.err; "
        "if [ \"$(stty -g)\" = \"$before\" ]; then echo TTY-RESTORED; else echo TTY-CHANGED; fi; exec sleep 600",
        home_.path().string(), server_->url(), env, TA_BINARY, args);
    ASSERT_TRUE(tmux_->start(script, width, height));
    ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  }

  void send(const std::string& text) {
    tmux_->type(text);
    tmux_->keys({"Enter"});
  }

  // The chat has ended and the terminal is back as it was.
  void expectClosedCleanly(int exitStatus = 0) {
    ASSERT_TRUE(tmux_->waitForText("TTY-")) << tmux_->last();
    EXPECT_NE(tmux_->last().find("TTY-RESTORED"), std::string::npos) << tmux_->last();
    EXPECT_NE(tmux_->last().find(fmt::format("CHAT-EXIT:{}", exitStatus)), std::string::npos) << tmux_->last();
    EXPECT_EQ(tmux_->last().find("Type your message..."), std::string::npos) << tmux_->last();
    EXPECT_EQ(tmux_->display("#{alternate_on} #{cursor_flag}"), "0 1\n");
  }

  // The chat's process: the shell's child is `env`, which became the chat.
  pid_t chatPid() {
    const std::string shell = tmux_->display("#{pane_pid}");
    const std::string children = readFile(fmt::format("/proc/{}/task/{}/children", std::stoi(shell), std::stoi(shell)));
    EXPECT_FALSE(children.empty());
    return children.empty() ? -1 : std::stoi(children);
  }

  // Bodies of the message requests the server received.
  std::vector<std::string> messageBodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests())
      if (r.path.find("/a2a/agents/") != std::string::npos) out.push_back(r.body);
    return out;
  }

  support::TempDir home_{"ta-chat"};
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<support::TmuxSession> tmux_;
};

TEST_F(ChatE2E, StreamsMarkdownKeepsHistoryAndQuits) {
  startChat("");
  send("hello there");
  ASSERT_TRUE(tmux_->waitForText("Things to try")) << tmux_->last();
  // Markdown is rendered: no emphasis markers left, list items and code shown.
  EXPECT_EQ(tmux_->last().find("**Tesmiro Assistant**"), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("hello there"), std::string::npos);
  EXPECT_NE(tmux_->last().find("tesmiro-assistant prompt"), std::string::npos);
  // Slash commands are refused while the reply still streams: wait for its end.
  ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
  // Once finished, the reply's separate messages stay separate paragraphs, as while it
  // streamed: the quoted question does not run on into the next message.
  const std::string finished = tmux_->last();
  EXPECT_NE(finished.find("\nThings to try:"), std::string::npos) << finished;
  EXPECT_EQ(finished.find("hello there Things"), std::string::npos) << finished;

  send("/HELP");
  ASSERT_TRUE(tmux_->waitForText("Ctrl+R - Reverse search history")) << tmux_->last();
  // The help is shown line by line as written, not run together as a paragraph.
  EXPECT_NE(tmux_->last().find("\n  Enter - Send message (queue during streaming)"), std::string::npos)
      << tmux_->last();
  EXPECT_NE(tmux_->last().find("\n  Ctrl+D - Exit"), std::string::npos) << tmux_->last();

  // Up recalls the newest entry, Up again the one before.
  tmux_->keys({"Up"});
  ASSERT_TRUE(tmux_->waitForText("│ /HELP")) << tmux_->last();
  // (In the input box the text is followed by the box's padding; the quoted question in
  // the reply is not.)
  tmux_->keys({"Up"});
  ASSERT_TRUE(tmux_->waitForText("│ hello there    ")) << tmux_->last();
  tmux_->keys({"Down", "Down"});
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();

  // Reverse search finds "hello there" and Enter takes it into the input ("hel" alone
  // would find the newer "/HELP": a lower-case search ignores case).
  tmux_->keys({"C-r"});
  tmux_->type("hello");
  ASSERT_TRUE(tmux_->waitForText("(search: hello)")) << tmux_->last();
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitForText("│ hello there    ")) << tmux_->last();
  tmux_->keys({"C-c"});  // clears the input
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();

  send("/new");
  ASSERT_TRUE(tmux_->waitForText("Start a conversation by typing a message below.")) << tmux_->last();

  // Resize: the input box follows the new width.
  tmux_->resize(60, 20);
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) {
    return s.find("╰" + [] {
      std::string r;
      for (int i = 0; i < 58; ++i) r += "─";
      return r;
    }() + "╯") != std::string::npos;
  })) << tmux_->last();

  send("/quit");
  expectClosedCleanly();

  const std::string history = readFile(configDir() / "history");
  EXPECT_EQ(history, "\"hello there\"\n\"/HELP\"\n\"/new\"\n\"/quit\"\n");
  // After /new there is no conversation to remember.
  EXPECT_FALSE(fs::exists(configDir() / "state.yaml"));
}

TEST_F(ChatE2E, QueueSteerAndCancel) {
  server_->setScenario("slow");
  startChat("", 150, 100);  // wide enough for the whole help line
  send("first question");
  ASSERT_TRUE(tmux_->waitForText("Working...")) << tmux_->last();
  // Two messages typed during the slow reply wait in the queue.
  send("second");
  send("third");
  ASSERT_TRUE(tmux_->waitForText("[2 queued]")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("  1. second"), std::string::npos) << tmux_->last();
  // ...and go out as one request when the reply completes.
  ASSERT_TRUE(server_->waitForRequests("/a2a/agents/", 2, 30s));
  auto bodies = messageBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find(R"("text":"second\n\nthird\n<context>)"), std::string::npos) << bodies[1];

  // Steering: Alt+Enter interrupts the reply that is streaming now.
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) { return count(s, "Hello! I'm the") >= 2; })) << tmux_->last();
  tmux_->type("change of plan");
  tmux_->keys({"M-Enter"});
  ASSERT_TRUE(server_->waitForRequests("/a2a/agents/", 3, 10s));
  ASSERT_TRUE(tmux_->waitForText("(interrupted)")) << tmux_->last();
  EXPECT_NE(messageBodies()[2].find(R"("text":"change of plan\n<context>)"), std::string::npos);

  // Ctrl+C after some text: the partial reply stays.
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) { return count(s, "Hello! I'm the") >= 3; })) << tmux_->last();
  tmux_->keys({"C-c"});
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) { return s.find("Working...") == std::string::npos; }))
      << tmux_->last();
  std::this_thread::sleep_for(1500ms);  // a late chunk of the cancelled reply would show by now
  tmux_->waitFor([](const std::string&) { return true; });
  EXPECT_EQ(count(tmux_->last(), "Hello! I'm the"), 3) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("(canceled)"), std::string::npos) << tmux_->last();

  // Ctrl+C and Esc before any text: "(canceled)".
  server_->setScenario("hang");
  send("wait for it");
  ASSERT_TRUE(tmux_->waitForText("Working...")) << tmux_->last();
  tmux_->keys({"C-c"});
  ASSERT_TRUE(tmux_->waitForText("(canceled)")) << tmux_->last();
  send("again");
  ASSERT_TRUE(tmux_->waitForText("Working...")) << tmux_->last();
  tmux_->keys({"Escape"});
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) { return count(s, "(canceled)") == 2; })) << tmux_->last();

  tmux_->keys({"C-d"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, ApprovalsWithKeys) {
  server_->setScenario("approvals");
  startChat("");
  send("check the machine");
  ASSERT_TRUE(tmux_->waitForText("Tab: cycle (1/3) | a: approve all")) << tmux_->last();
  // Typed letters other than y, n and a go nowhere; Ctrl+C neither cancels nor quits.
  tmux_->type("x");
  tmux_->keys({"C-c"});
  tmux_->keys({"Tab"});
  ASSERT_TRUE(tmux_->waitForText("Tab: cycle (2/3)")) << tmux_->last();
  tmux_->type("n");  // denies the second
  ASSERT_TRUE(tmux_->waitForText("Tab: cycle (2/2)")) << tmux_->last();
  tmux_->type("y");  // approves the third; the selection wraps to the first
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) { return s.find("Tab: cycle") == std::string::npos; }))
      << tmux_->last();
  tmux_->type("a");  // approves what is left
  ASSERT_TRUE(tmux_->waitForText("Decisions: 1=approved 2=denied 3=approved")) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("│ x"), std::string::npos) << tmux_->last();

  int approvals = 0;
  for (const auto& r : server_->requests()) {
    if (r.path.find("/a2a/approval/") == std::string::npos) continue;
    ++approvals;
    EXPECT_EQ(r.header("Authorization"), "Bearer dev-token");
  }
  EXPECT_EQ(approvals, 3);
  tmux_->keys({"C-d"});
  expectClosedCleanly();
  // The conversation is remembered for --continue.
  EXPECT_NE(readFile(configDir() / "state.yaml").find("last-context-id: ctx-"), std::string::npos);
}

// An approval whose submission fails only after its reply has finished leaves the reply as
// it was and adds the error after an empty line.
TEST_F(ChatE2E, ALateApprovalFailureFollowsTheFinishedReply) {
  server_->setScenario("approval");
  server_->setApprovalFault(500);  // the decision is taken; its answer waits for the release
  startChat("", 100, 40);
  send("run uptime");
  ASSERT_TRUE(tmux_->waitForText("[y]/[n]")) << tmux_->last();
  tmux_->type("y");
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) {
    return s.find("3 days") != std::string::npos && s.find("Things to try") != std::string::npos &&
           s.find("Enter: send |") != std::string::npos && s.find("[y]/[n]") == std::string::npos;
  })) << tmux_->last();
  const std::string finished = tmux_->last();

  server_->releaseApprovals();
  const std::string error = R"(Error: failed to submit approval: HTTP 500: {"error":"scripted approval failure 500"})";
  ASSERT_TRUE(tmux_->waitForText(error)) << tmux_->last();
  const std::string screen = tmux_->last();
  // The reply's last lines are still there, then an empty line, then the error.
  const std::size_t last = finished.find("tesmiro-assistant prompt \"show me a chart\"");
  ASSERT_NE(last, std::string::npos) << finished;
  const std::string lastLine = finished.substr(last, finished.find('\n', last) - last);
  const std::size_t at = screen.find(lastLine);
  ASSERT_NE(at, std::string::npos) << screen;
  const std::size_t errorAt = screen.find(error);
  EXPECT_LT(at, errorAt) << screen;
  EXPECT_NE(screen.find("3 days"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Things to try"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Hello! I'm the"), std::string::npos) << screen;
  // Between the reply's last line and the error: exactly one empty line.
  std::string between = screen.substr(at + lastLine.size(), errorAt - at - lastLine.size());
  std::erase(between, ' ');
  EXPECT_EQ(between, "\n\n") << screen;
  // The chat goes on: the next message is answered as usual.
  server_->setApprovalFault(0);
  server_->setScenario("default");
  send("and now?");
  ASSERT_TRUE(tmux_->waitForText("│ and now?")) << tmux_->last();
  tmux_->keys({"C-d"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, ChartReply) {
  server_->setScenario("chart");
  startChat("");
  send("cpu please");
  ASSERT_TRUE(tmux_->waitForText("Time: ")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("CPU usage (%)"), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("● web-1"), std::string::npos) << tmux_->last();
  tmux_->keys({"C-d"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, ZeroTimeoutEndsEveryExchangeAtOnce) {
  startChat("--timeout 0");
  send("anyone there?");
  ASSERT_TRUE(tmux_->waitForText("Request timed out. The task may still be processing.")) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("Working..."), std::string::npos) << tmux_->last();
  tmux_->keys({"C-c"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, RefusedConnectionEndsTheExchange) {
  startChat("--url http://127.0.0.1:1");
  send("hello?");
  ASSERT_TRUE(tmux_->waitForText("Error: ")) << tmux_->last();
  std::this_thread::sleep_for(300ms);
  tmux_->waitFor([](const std::string&) { return true; });
  EXPECT_EQ(tmux_->last().find("Working..."), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("Enter: send |"), std::string::npos) << tmux_->last();
  tmux_->keys({"C-c"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, ContinueResumesTheSavedConversation) {
  fs::create_directories(configDir());
  server_->seedChat("chat-long", 40);
  { std::ofstream(configDir() / "state.yaml") << "last-context-id: chat-long\n"; }
  startChat("--continue");
  ASSERT_TRUE(tmux_->waitForText("Answer 20: web-")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("context: chat-lon"), std::string::npos) << tmux_->last();
  send("and now?");
  ASSERT_TRUE(server_->waitForRequests("/a2a/agents/", 1, 10s));
  EXPECT_NE(messageBodies()[0].find(R"("contextId":"chat-long")"), std::string::npos);
  ASSERT_TRUE(tmux_->waitForText("Things to try")) << tmux_->last();
  tmux_->keys({"C-d"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, HistorySwitchedOffOrUnreadable) {
  fs::create_directories(configDir());
  { std::ofstream(configDir() / "config.yaml") << "history-size: 0\n"; }
  startChat("");
  send("/quit");
  expectClosedCleanly();
  EXPECT_FALSE(fs::exists(configDir() / "history"));

  // A history "file" that is a directory: warned about before the screen opens and after
  // it closed, and the chat still works.
  fs::remove(configDir() / "config.yaml");
  fs::create_directories(configDir() / "history");
  tmux_ = std::make_unique<support::TmuxSession>("history-unreadable-2");
  startChat("");
  send("/quit");
  expectClosedCleanly();
  EXPECT_NE(tmux_->last().find("⚠️  Could not load input history: failed to read history file"), std::string::npos)
      << tmux_->last();
  EXPECT_NE(tmux_->last().find("⚠️  Could not save input history: failed to rename history temp file"),
            std::string::npos)
      << tmux_->last();
}

// Closing the terminal window, a dropped ssh session or `kill`: the session ends as with
// Ctrl+D, idle or in the middle of a reply. The history and the conversation are saved,
// the terminal is put back, and there is no error.
TEST_F(ChatE2E, StopSignalsEndTheSessionLikeCtrlD) {
  struct Case {
    const char* name;
    int signal;
    bool streaming;
  };
  const Case cases[] = {
      {"SIGHUP idle", SIGHUP, false},        {"SIGHUP while a reply streams", SIGHUP, true},
      {"SIGTERM idle", SIGTERM, false},      {"SIGTERM while a reply streams", SIGTERM, true},
      {"SIGINT signal idle", SIGINT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".config");
    server_->setScenario("default");
    tmux_ = std::make_unique<support::TmuxSession>(fmt::format("signal-{}-{}", c.signal, c.streaming));
    startChat("");
    send("hello there");
    ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
    ASSERT_TRUE(tmux_->waitForText("context: ")) << tmux_->last();
    if (c.streaming) {
      server_->setScenario("slow");
      send("and more");
      ASSERT_TRUE(tmux_->waitForText("Working...")) << tmux_->last();
    }
    ASSERT_EQ(::kill(chatPid(), c.signal), 0);
    expectClosedCleanly(0);
    EXPECT_EQ(tmux_->last().find("error running TUI"), std::string::npos) << tmux_->last();
    EXPECT_EQ(tmux_->last().find("❌"), std::string::npos) << tmux_->last();
    EXPECT_EQ(readFile(configDir() / "history"), c.streaming ? "\"hello there\"\n\"and more\"\n" : "\"hello there\"\n");
    // The conversation of the finished reply is remembered for --continue.
    EXPECT_NE(readFile(configDir() / "state.yaml").find("last-context-id: ctx-"), std::string::npos);
  }
}

// The terminal itself goes away (the window is closed): nothing is left to draw on, and the
// session is still saved.
TEST_F(ChatE2E, ClosingTheTerminalSavesTheSession) {
  startChat("");
  send("hello there");
  ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
  ASSERT_TRUE(tmux_->waitForText("context: ")) << tmux_->last();
  const pid_t chat = chatPid();
  tmux_.reset();  // kills the terminal
  for (int i = 0; i < 500 && ::kill(chat, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(chat, 0), 0) << "the chat outlived its terminal";
  EXPECT_EQ(readFile(configDir() / "history"), "\"hello there\"\n");
  EXPECT_NE(readFile(configDir() / "state.yaml").find("last-context-id: ctx-"), std::string::npos);
}

// A paste is text, whatever words it holds: it lands in the input and nothing else happens.
TEST_F(ChatE2E, APasteIsNeverAKey) {
  startChat("");
  tmux_->paste("enter");
  ASSERT_TRUE(tmux_->waitForText("│ enter")) << tmux_->last();
  tmux_->keys({"C-c"});  // clears the input
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  tmux_->paste("ctrl+d");
  ASSERT_TRUE(tmux_->waitForText("│ ctrl+d")) << tmux_->last();
  EXPECT_TRUE(messageBodies().empty());
  tmux_->keys({"C-c", "C-d"});
  expectClosedCleanly();
  EXPECT_EQ(readFile(configDir() / "history"), "");  // nothing was sent
}

// Without a terminal on both sides the chat refuses at once and writes nothing: neither
// escape codes nor files.
// The terminal's 256-colour code for a palette colour, as tmux reports it.
std::string code256(const style::Color& c, bool background = false) {
  return fmt::format("{};5;{}", background ? 48 : 38, style::toAnsi256(*c.rgb));
}

// COLORFGBG naming a light background switches the chat to the palette's light variant;
// without it (tmux does not tell its background) the colours are the specified ones.
TEST_F(ChatE2E, LightBackgroundFromColorFgBg) {
  struct Case {
    std::string_view name;
    std::string env;
    style::Background want;
  };
  const Case cases[] = {
      {"light", "COLORFGBG='0;15'", style::Background::light},
      {"dark", "COLORFGBG='15;0'", style::Background::dark},
      {"not set", "", style::Background::dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmux_ = std::make_unique<support::TmuxSession>(fmt::format("bg-{}", c.name));
    startChat("", 100, 30, c.env);
    send("hello there");
    // The reply's code block is on screen and the reply has ended (the footer shows
    // before the message goes out too, so it alone proves nothing).
    ASSERT_TRUE(tmux_->waitForText("tesmiro-assistant prompt")) << tmux_->last();
    ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
    const std::string styled = tmux_->screenWithStyles();
    const style::Palette& want = style::palette(c.want);
    const style::Palette& other =
        style::palette(c.want == style::Background::light ? style::Background::dark : style::Background::light);
    for (const auto& [what, colour, bg] :
         {std::tuple{"accent", &style::Palette::accent, false}, std::tuple{"blue", &style::Palette::blue, false},
          std::tuple{"code background", &style::Palette::codeBackground, true}}) {
      SCOPED_TRACE(what);
      EXPECT_NE(styled.find(code256(want.*colour, bg)), std::string::npos) << styled;
      EXPECT_EQ(styled.find(code256(other.*colour, bg)), std::string::npos) << styled;
    }
    tmux_->keys({"C-d"});
    expectClosedCleanly();
  }

  // NO_COLOR still means no colour at all, whatever the background.
  tmux_ = std::make_unique<support::TmuxSession>("bg-nocolor");
  startChat("", 100, 30, "NO_COLOR=1 COLORFGBG='0;15'");
  send("hello there");
  ASSERT_TRUE(tmux_->waitForText("tesmiro-assistant prompt")) << tmux_->last();
  ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
  const std::string styled = tmux_->screenWithStyles();
  EXPECT_EQ(styled.find("8;5;"), std::string::npos) << styled;
  EXPECT_EQ(styled.find("8;2;"), std::string::npos) << styled;
  tmux_->keys({"C-d"});
  expectClosedCleanly();
}

// Replies to terminal queries that arrive late, while the chat runs, are never typed
// into the input.
TEST_F(ChatE2E, LateTerminalRepliesNeverReachTheInput) {
  startChat("");
  tmux_->type("ab");
  // The bytes of a background reply and a device-attributes reply, as a terminal sends them.
  auto hex = [](std::string_view bytes) {
    std::vector<std::string> out{"send-keys", "-t", "main", "-H"};
    for (unsigned char b : bytes) out.push_back(fmt::format("{:02x}", b));
    return out;
  };
  tmux_->command(hex("\x1b]11;rgb:ffff/ffff/ffff\x07"));
  tmux_->command(hex("\x1b]11;rgb:0000/0000/0000\x1b\\"));
  tmux_->command(hex("\x1b[?62;22c"));
  tmux_->type("cd");
  ASSERT_TRUE(tmux_->waitForText("abcd")) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("rgb:"), std::string::npos) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("62;22"), std::string::npos) << tmux_->last();
  tmux_->keys({"Enter"});
  // The reply's end, not the help line (which is on the screen before the message is sent).
  ASSERT_TRUE(tmux_->waitForText("tesmiro-assistant prompt")) << tmux_->last();
  const auto bodies = messageBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("text":"abcd\n)"), std::string::npos) << bodies[0];
  tmux_->keys({"C-d"});
  expectClosedCleanly();
}

TEST_F(ChatE2E, StandardOutputThatIsNotATerminalIsRefused) {
  const fs::path out = home_.path() / "out.txt";
  const std::string script = fmt::format(
      "env -i HOME='{}' PATH=/usr/bin:/bin TERM=\"$TERM\" LANG=C.UTF-8 TESMIRO_URL='{}' TESMIRO_SA_TOKEN=dev-token "
      "'{}' chat >'{}' 2>&1; echo CHAT-EXIT:$?; exec sleep 600",
      home_.path().string(), server_->url(), TA_BINARY, out.string());
  ASSERT_TRUE(tmux_->start(script, 100, 30));
  ASSERT_TRUE(tmux_->waitForText("CHAT-EXIT:")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("CHAT-EXIT:1"), std::string::npos) << tmux_->last();
  EXPECT_EQ(readFile(out),
            "❌ chat needs a terminal: standard output is not a terminal; use 'tesmiro-assistant prompt' in "
            "scripts\n");
  EXPECT_FALSE(fs::exists(configDir()));
}

}  // namespace

namespace {

// Checks done before the screen opens; no terminal needed.
TEST(ChatCommand, RefusesBeforeTheScreenOpens) {
  support::TempDir home("ta-chat");
  devserver::Server server(devserver::Options{});
  ASSERT_TRUE(server.start());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {"continue without a saved conversation", {"chat", "--continue"}, "no previous chat session found"},
      {"context and continue",
       {"chat", "--context", "chat-demo", "--continue"},
       "cannot use both --context and --continue flags"},
      {"unknown context", {"chat", "--context", "nope"}, "chat not found: nope"},
      {"no server", {"chat", "--url", ""}, "TESMIRO_URL"},
      {"arguments", {"chat", "extra"}, "unknown command \"extra\""},
      // Standard input here is not a terminal: every check above comes first.
      {"no terminal",
       {"chat"},
       "❌ chat needs a terminal: standard input is not a terminal; use 'tesmiro-assistant prompt' in scripts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProcessSpec spec;
    spec.argv = {TA_BINARY};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    if (c.name != "no server") {
      spec.env.push_back("TESMIRO_URL=" + server.url());
      spec.env.push_back("TESMIRO_SA_TOKEN=t");
    }
    auto r = base::runProcess(spec, {}, base::Deadline::after(20s));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\x1b[?1049h"), std::string::npos) << "the screen opened";
    if (c.name == "no terminal") {
      EXPECT_EQ(r.err, c.wantErr);
      EXPECT_EQ(r.out, "");
    }
  }
  // No history, no state: nothing after the checks ran.
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

// Runs the chat on a pseudo-terminal; this test plays the terminal. It answers the
// device-attributes query with `answer` (nothing when empty) and presses Ctrl+D once the
// input box shows. Returns everything the chat wrote; bounded to 20 seconds.
std::string chatOnPseudoTerminal(const fs::path& home, const std::string& url, const std::string& answer) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  // Everything the child needs is made before fork: it only calls exec and the like.
  const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=xterm-256color",
                                        "LANG=C.UTF-8",          "TESMIRO_URL=" + url, "TESMIRO_SA_TOKEN=dev-token"};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char arg0[] = "tesmiro-assistant", arg1[] = "chat";
  char* argv[] = {arg0, arg1, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(slave);
    ::close(master);
    ::execve(TA_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string out;
  bool answered = false, quit = false;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < giveUp) {
    struct pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the chat has ended and closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
    if (!answered && out.find("\x1b[c") != std::string::npos) {
      answered = true;
      if (!answer.empty()) [[maybe_unused]]
        ssize_t w = ::write(master, answer.data(), answer.size());
    }
    if (answered && !quit && out.find("Type your message...") != std::string::npos) {
      quit = true;
      [[maybe_unused]] ssize_t w = ::write(master, "\x04", 1);
    }
  }
  int status = 0;
  for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the chat did not end";
  }
  ::close(master);
  EXPECT_TRUE(answered) << "the chat never asked";
  EXPECT_TRUE(quit) << out;
  return out;
}

// The chat asks the terminal for its background before it draws, and draws in the
// palette's light variant when the terminal says it is light; a terminal that names no
// colour, or answers nothing at all, gets the specified colours.
TEST(ChatBackground, AsksTheTerminal) {
  support::TempDir home("ta-chat-bg");
  devserver::Server server(devserver::Options{});
  ASSERT_TRUE(server.start());
  struct Case {
    std::string_view name;
    std::string answer;
    style::Background want;
  };
  const Case cases[] = {
      {"white", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c", style::Background::light},
      {"cream, bel", "\x1b]11;rgb:fdfd/f6f6/e3e3\x07\x1b[?62;22c", style::Background::light},
      {"black", "\x1b]11;rgb:0000/0000/0000\x07\x1b[?62;22c", style::Background::dark},
      {"no colour, only attributes", "\x1b[?1;2c", style::Background::dark},
      {"no answer", "", style::Background::dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = chatOnPseudoTerminal(home.path(), server.url(), c.answer);
    // Asked before the screen opens.
    const std::size_t asked = out.find("\x1b]11;?\x07\x1b[c");
    ASSERT_NE(asked, std::string::npos) << out;
    EXPECT_LT(asked, out.find("\x1b[?1049h"));
    const style::Background other =
        c.want == style::Background::light ? style::Background::dark : style::Background::light;
    EXPECT_NE(out.find(code256(style::palette(c.want).accent)), std::string::npos) << out;
    EXPECT_EQ(out.find(code256(style::palette(other).accent)), std::string::npos) << out;
    // The replies were never typed.
    EXPECT_EQ(out.find("rgb:"), std::string::npos);
  }
}

}  // namespace
