// Drives `tesmiro-assistant prompt` in a real terminal (tmux) against the substitute server
// running in this process: the rendered reply, the live status line, charts, control codes
// from the server, --raw, and approval answers read from the terminal after standard input
// carried the message.
#include "devserver/server.h"
#include "style/color.h"
#include "style/palette.h"
#include "support/files.h"
#include "support/scoped.h"
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool hasBraille(const std::string& text) {
  for (std::size_t at = text.find('\xE2'); at != std::string::npos && at + 2 < text.size();
       at = text.find('\xE2', at + 1)) {
    const auto b1 = static_cast<unsigned char>(text[at + 1]), b2 = static_cast<unsigned char>(text[at + 2]);
    if (b1 >= 0xA0 && b1 <= 0xA3 && !(b1 == 0xA0 && b2 == 0x80)) return true;
  }
  return false;
}

class PromptTerminal : public ::testing::Test {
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

  // Runs `command` (with PROMPT standing for the program's prompt command) in a clean
  // environment in a terminal `width` columns wide; the shell reports its exit status as
  // PROMPT-EXIT:N and keeps the window open.
  void start(const std::string& command, const std::string& env = "", int width = 80, int height = 50) {
    const std::string prompt = fmt::format(
        "env -i HOME='{}' PATH=/usr/bin:/bin TERM=\"$TERM\" LANG=C.UTF-8 TESMIRO_URL='{}' TESMIRO_SA_TOKEN=dev-token "
        "{} '{}' prompt",
        home_.path().string(), server_->url(), env, TA_BINARY);
    std::string script = command;
    script.replace(script.find("PROMPT"), 6, prompt);
    script = fmt::format("cd '{}'; {}; echo PROMPT-EXIT:$?; exec sleep 600", home_.path().string(), script);
    ASSERT_TRUE(tmux_->start(script, width, height));
  }
  bool finished() {
    return tmux_->waitFor([](const std::string& s) { return s.find("PROMPT-EXIT:") != std::string::npos; }, 30s);
  }

  support::TempDir home_{"ta-prompt-tty"};
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<support::TmuxSession> tmux_;
};

TEST_F(PromptTerminal, RendersTheReplyAndClearsTheStatusLine) {
  start("PROMPT 'hello there'");
  ASSERT_TRUE(finished()) << tmux_->last();
  const std::string screen = tmux_->last();
  EXPECT_NE(screen.find("PROMPT-EXIT:0"), std::string::npos) << screen;
  // The specified lines around the reply stay; the progress lines too.
  EXPECT_NE(screen.find("Sending message (timeout: 300s)..."), std::string::npos) << screen;
  EXPECT_NE(screen.find("--- Response ---"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\n----------------\n"), std::string::npos) << screen;
  // Bold without asterisks; each text part a paragraph of its own.
  EXPECT_NE(screen.find("Tesmiro Assistant"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("**"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("server. You asked"), std::string::npos) << screen;
  // The code block keeps its lines, without its fences.
  EXPECT_NE(screen.find("tesmiro-assistant prompt \"show me a chart\""), std::string::npos) << screen;
  EXPECT_EQ(screen.find("```"), std::string::npos) << screen;
  // The status line is gone once the reply shows.
  EXPECT_EQ(screen.find("Working..."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Thinking..."), std::string::npos) << screen;

  const std::string styled = tmux_->screenWithStyles();
  EXPECT_NE(styled.find("\x1b[1m"), std::string::npos) << "bold is drawn as bold";
}

TEST_F(PromptTerminal, StatusLineWhileWaiting) {
  server_->setScenario("slow");  // a second between chunks
  start("PROMPT 'take your time'");
  ASSERT_TRUE(tmux_->waitFor(
      [](const std::string& s) { return s.find("Working... ") != std::string::npos && s.find("s\n") != s.npos; }, 20s))
      << tmux_->last();
  // The progress lines are above it, not overwritten.
  EXPECT_NE(tmux_->last().find("Agent is working..."), std::string::npos) << tmux_->last();
  ASSERT_TRUE(finished()) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("Working..."), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("PROMPT-EXIT:0"), std::string::npos) << tmux_->last();
}

TEST_F(PromptTerminal, ChartsDrawInBraille) {
  server_->setScenario("chart");
  start("PROMPT 'cpu please'", "", 100);
  ASSERT_TRUE(finished()) << tmux_->last();
  const std::string screen = tmux_->last();
  EXPECT_NE(screen.find("CPU usage (%)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("● web-1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Time: "), std::string::npos) << screen;
  EXPECT_TRUE(hasBraille(screen)) << screen;
  // Charts come before the closing line.
  EXPECT_LT(screen.find("Time: "), screen.find("----------------\n")) << screen;
}

TEST_F(PromptTerminal, ServerControlCodesNeverReachTheTerminal) {
  // The substitute server quotes the message back: a message that carries escape
  // sequences makes a reply that carries them. It travels through a file, never through
  // a shell.
  const std::string hostile = "title\x1b]2;owned-title\x07 and \x1b[8mhidden\x1b[0m words\n";
  support::writeFile(home_.path() / "message.txt", hostile);
  for (const std::string flags : {"", "--raw"}) {
    SCOPED_TRACE(flags);
    tmux_ = std::make_unique<support::TmuxSession>("ctl" + flags);
    start(fmt::format("PROMPT {} - < message.txt", flags));
    ASSERT_TRUE(finished()) << tmux_->last();
    const std::string screen = tmux_->last();
    EXPECT_NE(screen.find("PROMPT-EXIT:0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("␛]2;owned-title␇"), std::string::npos) << screen;
    EXPECT_NE(screen.find("␛[8mhidden"), std::string::npos) << screen;
    EXPECT_EQ(tmux_->display("#{pane_title}").find("owned-title"), std::string::npos);
    const std::string styled = tmux_->screenWithStyles();
    EXPECT_EQ(styled.find("\x1b[8m"), std::string::npos) << "no text is hidden";
  }
}

TEST_F(PromptTerminal, RawKeepsTheMarkdownAndNoColorKeepsTheRendering) {
  start("PROMPT --raw 'hello there'");
  ASSERT_TRUE(finished()) << tmux_->last();
  EXPECT_NE(tmux_->last().find("**Tesmiro Assistant**"), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("```sh"), std::string::npos) << tmux_->last();

  tmux_ = std::make_unique<support::TmuxSession>("nocolor");
  start("PROMPT 'hello there'", "NO_COLOR=1");
  ASSERT_TRUE(finished()) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("**"), std::string::npos) << tmux_->last();
  const std::string styled = tmux_->screenWithStyles();
  EXPECT_EQ(styled.find("\x1b[38;"), std::string::npos) << "no colours with NO_COLOR";
  EXPECT_NE(styled.find("\x1b[1m"), std::string::npos) << "bold stays";
}

// The prompt takes the palette's light variant when COLORFGBG names a light background,
// and keeps the specified colours otherwise.
TEST_F(PromptTerminal, LightBackgroundFromColorFgBg) {
  struct Case {
    std::string_view name;
    std::string env;
    style::Background want;
  };
  const Case cases[] = {
      {"light", "COLORFGBG='0;15'", style::Background::light},
      {"light with default", "COLORFGBG='0;default;15'", style::Background::light},
      {"dark", "COLORFGBG='15;0'", style::Background::dark},
      {"not set", "", style::Background::dark},
  };
  auto code256 = [](const style::Color& c, int layer) {
    return fmt::format("{};5;{}", layer, style::toAnsi256(*c.rgb));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmux_ = std::make_unique<support::TmuxSession>(fmt::format("bg-{}", &c - cases));
    start("PROMPT 'hello there'", c.env);
    ASSERT_TRUE(finished()) << tmux_->last();
    const std::string styled = tmux_->screenWithStyles();
    const style::Palette& want = style::palette(c.want);
    const style::Palette& other =
        style::palette(c.want == style::Background::light ? style::Background::dark : style::Background::light);
    // The code block of the reply: its background and its text.
    EXPECT_NE(styled.find(code256(want.codeBackground, 48)), std::string::npos) << styled;
    EXPECT_NE(styled.find(code256(want.codeText, 38)), std::string::npos) << styled;
    EXPECT_EQ(styled.find(code256(other.codeBackground, 48)), std::string::npos) << styled;
    EXPECT_EQ(styled.find(code256(other.codeText, 38)), std::string::npos) << styled;
  }

  tmux_ = std::make_unique<support::TmuxSession>("bg-nocolor");
  start("PROMPT 'hello there'", "NO_COLOR=1 COLORFGBG='0;15'");
  ASSERT_TRUE(finished()) << tmux_->last();
  EXPECT_EQ(tmux_->screenWithStyles().find("8;5;"), std::string::npos) << "no colours with NO_COLOR";
}

TEST_F(PromptTerminal, ApprovalAfterStandardInputIsAnsweredOnTheTerminal) {
  server_->setScenario("approval");
  // The message comes through a pipe; the question is answered on the terminal.
  start("printf 'may I run it?' | PROMPT -");
  ASSERT_TRUE(tmux_->waitForText("? [y/n]:", 20s)) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("Working..."), std::string::npos) << "no status line while the question waits";
  tmux_->type("y");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(finished()) << tmux_->last();
  EXPECT_NE(tmux_->last().find("Approved - continuing..."), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("PROMPT-EXIT:0"), std::string::npos) << tmux_->last();

  // Standard output into a file: the question is shown on the terminal as well, and the
  // file gets the output as specified.
  tmux_ = std::make_unique<support::TmuxSession>("piped");
  start("printf 'may I run it?' | PROMPT - > out.txt");
  ASSERT_TRUE(tmux_->waitForText("? [y/n]:", 20s)) << tmux_->last();
  tmux_->type("n");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(finished()) << tmux_->last();
  const std::string out = support::readFile(home_.path() / "out.txt");
  EXPECT_NE(out.find("Approve terminal_execute - Run \"uptime\" on your machine? [y/n]: \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Denied - skipping tool\n"), std::string::npos) << out;

  std::vector<bool> decisions;
  for (const auto& r : server_->requests())
    if (r.path.find("/a2a/approval/") != std::string::npos)
      decisions.push_back(r.body.find("\"approved\":true") != r.body.npos);
  EXPECT_EQ(decisions, (std::vector<bool>{true, false}));
}

}  // namespace
