// Drives the demo program in a real terminal (tmux) to check what the unit tests cannot:
// the frame on screen, typing, a bracketed paste, Alt+Enter, a resize, and the terminal
// left as it was after quitting and after SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct CommandRun {
  int status = -1;
  std::string out;
};

// Runs a program with arguments (no shell) and collects its standard output.
CommandRun runCommand(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  CommandRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runCommand({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = "tui-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pidFile_ = "/tmp/" + socket_ + ".pid";
    ::unlink(pidFile_.c_str());
  }
  void TearDown() override {
    if (!socket_.empty()) runCommand({"tmux", "-L", socket_, "kill-server"});
    ::unlink(pidFile_.c_str());
  }

  CommandRun tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return runCommand(args);
  }

  // Starts the demo in a detached 100x30 window. The shell around it reports the exit
  // status and whether the terminal modes are the same as before, then keeps the pane.
  void startDemo() {
    const std::string script =
        "before=$(stty -g); '" + std::string(TUI_DEMO_PATH) + "' --pid-file '" + pidFile_ +
        "'; echo DEMO-EXIT:$?; if [ \"$(stty -g)\" = \"$before\" ]; then echo TTY-RESTORED; "
        "else echo TTY-CHANGED; fi; exec sleep 600";
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", "-s", "demo", "sh", "-c", script}).status, 0);
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "demo"}).out; }

  // Polls the pane until `pred` holds, for at most 10 seconds.
  bool waitFor(const std::function<bool(const std::string&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      last_ = screen();
      if (pred(last_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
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

  std::string socket_;
  std::string pidFile_;
  std::string last_;
};

TEST_F(TmuxTest, TypingPasteAltEnterResizeAndQuit) {
  startDemo();
  ASSERT_TRUE(waitForText("count: 0 · size: 100x30")) << last_;
  EXPECT_TRUE(waitForText("Type something...")) << last_;

  tmux({"send-keys", "-t", "demo", "-l", "hello there"});
  ASSERT_TRUE(waitForText("│ hello there")) << last_;
  tmux({"send-keys", "-t", "demo", "Enter"});
  ASSERT_TRUE(waitForText("count: 1")) << last_;
  EXPECT_TRUE(waitForText("› hello there")) << last_;

  // A bracketed paste: its line break goes into the input, Enter is not pressed.
  tmux({"set-buffer", "-b", "p", "line one\nline two"});
  tmux({"paste-buffer", "-p", "-b", "p", "-t", "demo"});
  ASSERT_TRUE(waitForText("│ line one")) << last_;
  EXPECT_TRUE(waitForText("│ line two")) << last_;
  EXPECT_NE(last_.find("count: 1"), std::string::npos) << last_;

  tmux({"send-keys", "-t", "demo", "M-Enter"});
  ASSERT_TRUE(waitForText("★ alt+enter")) << last_;
  EXPECT_TRUE(waitForText("count: 2")) << last_;

  tmux({"resize-window", "-t", "demo", "-x", "60", "-y", "20"});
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
  EXPECT_EQ(ls[18], "╰" + [] { std::string r; for (int i = 0; i < 58; ++i) r += "─"; return r; }() + "╯");

  tmux({"send-keys", "-t", "demo", "C-c"});
  ASSERT_TRUE(waitForText("TTY-RESTORED")) << last_;
  EXPECT_NE(last_.find("bye: count=2"), std::string::npos) << last_;
  EXPECT_NE(last_.find("DEMO-EXIT:0"), std::string::npos) << last_;
  EXPECT_EQ(last_.find("tui demo"), std::string::npos) << "the demo's screen is still shown:\n" << last_;
  EXPECT_EQ(tmux({"display", "-p", "-t", "demo", "#{alternate_on} #{cursor_flag}"}).out, "0 1\n");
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
  EXPECT_EQ(tmux({"display", "-p", "-t", "demo", "#{alternate_on} #{cursor_flag}"}).out, "0 1\n");
}

}  // namespace
