/*
 * Tests the terminal code against a real pseudo-terminal. The slave side, opened at 100x30, plays
 * the program's terminal, and the non-blocking master side reads what was written. It checks the
 * window size and isatty, and that a session sets raw mode, writes and later undoes its sequences,
 * refuses a second session and restores only once. It also checks that SignalWatcher delivers
 * raised signals through its pipe in order.
 */
#include "term/tty.h"

#include "term/signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

namespace term {
namespace {

// A real pseudo-terminal pair; the test plays the terminal on the master side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // The size set here is what ReadsWindowSize expects back.
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  // Everything the program wrote so far.
  std::string drain() {
    std::string out;
    char buf[4096];
    // Stops after 50 ms with nothing to read, or after 100 reads, so a test never hangs on a
    // silent terminal.
    for (int i = 0; i < 100; ++i) {
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, ReadsWindowSize) {
  auto size = windowSize(slave_);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (Size{100, 30}));
  EXPECT_TRUE(isTerminal(slave_));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a terminal, so the size ioctl fails.
  EXPECT_FALSE(windowSize(fds[0]).has_value());
  EXPECT_FALSE(isTerminal(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(PtyTest, SessionSetsAndRestoresModes) {
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);
  {
    auto session = Session::start(slave_, slave_, SessionOptions{});
    ASSERT_TRUE(session.has_value()) << session.error().message;
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(slave_, &raw), 0);
    // Reads the mode back from the slave: cfmakeraw clears canonical input, echo and signal keys.
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    std::string out = drain();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos);
    // Only one session at a time.
    EXPECT_FALSE(Session::start(slave_, slave_, SessionOptions{}).has_value());
  }
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  // The flag words must match the ones saved before the session.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  std::string out = drain();
  EXPECT_NE(out.find("\x1b[?2004l"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);
  // A new session may start once the old one ended.
  auto again = Session::start(slave_, slave_, SessionOptions{});
  EXPECT_TRUE(again.has_value());
}

TEST_F(PtyTest, EmergencyRestoreRunsOnce) {
  auto session = Session::start(slave_, slave_, SessionOptions{});
  ASSERT_TRUE(session.has_value());
  drain();
  emergencyRestore();
  EXPECT_NE(drain().find("\x1b[?1049l"), std::string::npos);
  (*session)->restore();
  // emergencyRestore already cleared the shared flag, so the explicit restore writes nothing.
  EXPECT_EQ(drain(), "");
}

TEST(SignalWatcher, DeliversSignalsThroughPipe) {
  auto w = SignalWatcher::create({SIGWINCH, SIGUSR1});
  ASSERT_TRUE(w.has_value());
  ::raise(SIGWINCH);
  ::raise(SIGUSR1);
  struct pollfd p {
    (*w)->fd(), POLLIN, 0
  };
  // Waits up to five seconds for the pipe to become readable.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ((*w)->take(), (std::vector<int>{SIGWINCH, SIGUSR1}));
  // take drains the pipe, so a second call finds nothing.
  EXPECT_TRUE((*w)->take().empty());
}

}  // namespace
}  // namespace term
