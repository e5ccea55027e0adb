// Drives the demo program in a real terminal (tmux) to check what the unit tests cannot:
// the frame on screen, typing, a bracketed paste, Alt+Enter, a resize, and the terminal
// left as it was after quitting and after SIGTERM.
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    session_ = std::make_unique<support::TmuxSession>("tui-" + name);
    pidFile_ = "/tmp/tui-test-" + std::to_string(::getpid()) + "-" + name + ".pid";
    ::unlink(pidFile_.c_str());
  }
  void TearDown() override {
    session_.reset();
    ::unlink(pidFile_.c_str());
  }

  // Starts the demo in a detached 100x30 window. The shell around it reports the exit
  // status and whether the terminal modes are the same as before, then keeps the pane.
  void startDemo() {
    const std::string script = "before=$(stty -g); '" + std::string(TUI_DEMO_PATH) + "' --pid-file '" + pidFile_ +
                               "'; echo DEMO-EXIT:$?; if [ \"$(stty -g)\" = \"$before\" ]; then echo TTY-RESTORED; "
                               "else echo TTY-CHANGED; fi; exec sleep 600";
    ASSERT_TRUE(session_->start(script, 100, 30));
  }

  bool waitFor(const std::function<bool(const std::string&)>& pred) {
    bool ok = session_->waitFor(pred, std::chrono::seconds(10));
    last_ = session_->last();
    return ok;
  }
  bool waitForText(std::string_view text) {
    return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
      std::size_t nl = s.find('\n', start);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  std::unique_ptr<support::TmuxSession> session_;
  std::string pidFile_;
  std::string last_;
};

TEST_F(TmuxTest, TypingPasteAltEnterResizeAndQuit) {
  startDemo();
  ASSERT_TRUE(waitForText("count: 0 · size: 100x30")) << last_;
  EXPECT_TRUE(waitForText("Type something...")) << last_;

  session_->type("hello there");
  ASSERT_TRUE(waitForText("│ hello there")) << last_;
  session_->keys({"Enter"});
  ASSERT_TRUE(waitForText("count: 1")) << last_;
  EXPECT_TRUE(waitForText("› hello there")) << last_;

  // A bracketed paste: its line break goes into the input, Enter is not pressed.
  session_->paste("line one\nline two");
  ASSERT_TRUE(waitForText("│ line one")) << last_;
  EXPECT_TRUE(waitForText("│ line two")) << last_;
  EXPECT_NE(last_.find("count: 1"), std::string::npos) << last_;

  session_->keys({"M-Enter"});
  ASSERT_TRUE(waitForText("★ alt+enter")) << last_;
  EXPECT_TRUE(waitForText("count: 2")) << last_;

  session_->resize(60, 20);
  ASSERT_TRUE(waitForText("size: 60x20")) << last_;
  // Redrawn for the new size: one box, closed on the right edge, help on the last line.
  ASSERT_TRUE(waitFor([&](const std::string& s) {
    auto ls = lines(s);
    return ls.size() >= 20 && ls[19].starts_with("enter: submit");
  })) << last_;
  auto ls = lines(last_);
  int tops = 0, bottoms = 0;
  for (const std::string& l : ls) {
    if (l.starts_with("╭")) ++tops;
    if (l.starts_with("╰")) ++bottoms;
  }
  EXPECT_EQ(tops, 1) << last_;
  EXPECT_EQ(bottoms, 1) << last_;
  EXPECT_EQ(ls[0], "tui demo  count: 2 · size: 60x20");
  EXPECT_EQ(ls[16], "│ line one                                                 │");
  EXPECT_EQ(
      ls[18], "╰" + [] {
        std::string r;
        for (int i = 0; i < 58; ++i) r += "─";
        return r;
      }() + "╯");

  session_->keys({"C-c"});
  ASSERT_TRUE(waitForText("TTY-RESTORED")) << last_;
  EXPECT_NE(last_.find("bye: count=2"), std::string::npos) << last_;
  EXPECT_NE(last_.find("DEMO-EXIT:0"), std::string::npos) << last_;
  EXPECT_EQ(last_.find("tui demo"), std::string::npos) << "the demo's screen is still shown:\n" << last_;
  EXPECT_EQ(session_->display("#{alternate_on} #{cursor_flag}"), "0 1\n");
}

TEST_F(TmuxTest, SigtermRestoresTerminal) {
  startDemo();
  ASSERT_TRUE(waitForText("count: 0")) << last_;
  pid_t pid = 0;
  {
    std::ifstream f(pidFile_);
    f >> pid;
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(waitForText("TTY-")) << last_;
  EXPECT_NE(last_.find("TTY-RESTORED"), std::string::npos) << last_;
  EXPECT_NE(last_.find("terminated by signal SIGTERM"), std::string::npos) << last_;
  EXPECT_NE(last_.find("DEMO-EXIT:1"), std::string::npos) << last_;
  EXPECT_EQ(session_->display("#{alternate_on} #{cursor_flag}"), "0 1\n");
}

}  // namespace
