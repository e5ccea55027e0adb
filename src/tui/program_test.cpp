/*
 * Tests Program end to end. RecordingModel notes what reaches update(). ProgramTest runs a program
 * on its own thread, with a pipe as input and a VtScreen as the writer. The ProgramPty tests use a
 * real pseudo-terminal to check raw mode, stop signals, mode restoring, focus reports and exec
 * hand-over. Tests type bytes into the pipe or the master side and wait for screen output or for
 * the run thread to end.
 */
#include "tui/program.h"

#include "tui/testing/vt_screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <thread>

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::VtScreen;

struct NumberMsg {
  int n = 0;
};
struct FloodMsg {};
struct ThrowMsg {};

// Records what reaches update(); "+" counts up, "q" quits, ThrowMsg throws.
class RecordingModel : public Model {
 public:
  // Lets a test set the commands run at start through initCmd.
  Cmd init() override { return initCmd; }
  Cmd update(Msg msg) override {
    ++updates;
    if (const auto* key = msg.as<KeyMsg>()) {
      keys.push_back(key->name());
      if (key->name() == "+") ++count;
      if (key->name() == "q") return Cmd::quit();
      // "s" starts a command that only ends when its stop token is requested.
      if (key->name() == "s")
        return Cmd::run([](std::stop_token st) {
          // Blocks until the program ends.
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          // The predicate is never true, so the wait returns only once finish() requests stop.
          cv.wait(lock, st, [] { return false; });
          return Msg();
        });
    } else if (const auto* size = msg.as<WindowSizeMsg>()) {
      sizes.push_back(*size);
    } else if (const auto* number = msg.as<NumberMsg>()) {
      numbers.push_back(number->n);
      // With quitAfterNumbers 2, the second NumberMsg returns Cmd::quit().
      if (quitAfterNumbers > 0 && static_cast<int>(numbers.size()) >= quitAfterNumbers) return Cmd::quit();
    } else if (msg.is<FloodMsg>()) {
      // Sent from the update thread, so each send only queues; all 100 arrive in the next batch.
      for (int i = 0; i < 100; ++i) sender.send(NumberMsg{i});
    } else if (msg.is<ThrowMsg>()) {
      throw std::runtime_error("boom");
    }
    return next;
  }
  std::string view() const override {
    // Atomic because the test thread reads it while the loop thread renders.
    ++views;
    return "count: " + std::to_string(count) + "\nkeys: " + std::to_string(keys.size());
  }

  Cmd initCmd;
  Cmd next;
  Sender sender;
  int quitAfterNumbers = 0;
  int count = 0;
  int updates = 0;
  mutable std::atomic<int> views{0};
  std::vector<std::string> keys;
  std::vector<WindowSizeMsg> sizes;
  std::vector<int> numbers;
};

// A program on a pipe for input and a VtScreen for output, run on its own thread.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0); }
  void TearDown() override {
    // A program still running is told to quit, so the join cannot hang.
    if (thread_.joinable()) {
      program_->quit();
      thread_.join();
    }
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  void start(std::string input = {}) {
    ProgramOptions o;
    o.input = std::move(input);
    o.inputFd = pipe_[0];
    // With an injected writer, frames and raw writes go to the VtScreen even though the pipe is
    // not a terminal.
    o.writer = &screen_;
    // Signal catching is left off, so the test process keeps its own signal handling.
    o.catchSignals = false;
    o.detectColorProfile = false;
    // The pipe reports no size, so this is the size the model gets.
    o.fallbackSize = {40, 10};
    o.escTimeout = 20ms;
    program_ = std::make_unique<Program>(model_, o);
    // Set before run() starts, so update() can already use it for FloodMsg.
    model_.sender = program_->sender();
    thread_ = std::thread([this] { result_ = program_->run(); });
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(pipe_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void waitEnd() { thread_.join(); }
  bool shows(std::string_view text) {
    // waitFor is given the predicate and reports whether the screen came to hold `text`.
    return screen_.waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  int pipe_[2] = {-1, -1};
  VtScreen screen_{40, 10};
  RecordingModel model_;
  std::unique_ptr<Program> program_;
  std::thread thread_;
  base::Status result_;
};

TEST_F(ProgramTest, KeysReachUpdateAndFrameIsDrawn) {
  start();
  EXPECT_TRUE(shows("count: 0"));
  type("++");
  EXPECT_TRUE(shows("count: 2"));
  type("q");
  waitEnd();
  EXPECT_TRUE(result_.has_value());
  ASSERT_FALSE(model_.sizes.empty());
  // The first size is the fallback size, since the pipe is not a terminal.
  EXPECT_EQ(model_.sizes.front(), (WindowSizeMsg{40, 10}));
  EXPECT_EQ(model_.keys, (std::vector<std::string>{"+", "+", "q"}));
}

TEST_F(ProgramTest, LoneEscArrivesAfterTimeout) {
  start();
  // Nothing follows the Esc, so it is delivered only after the 20 ms escape timeout.
  type("\x1b");
  EXPECT_TRUE(shows("keys: 1"));
  // Esc followed by Enter is decoded as one key, alt+enter.
  type("\x1b\r");
  EXPECT_TRUE(shows("keys: 2"));
  type("q");
  waitEnd();
  EXPECT_EQ(model_.keys, (std::vector<std::string>{"esc", "alt+enter", "q"}));
}

// Bytes read before the program started (while the terminal was asked something) are
// decoded first, and a reply they cut in two is not typed when its rest comes.
TEST_F(ProgramTest, InputReadBeforeTheStartComesFirst) {
  // The option holds one whole terminal reply and the start of a second, each between "+" keys;
  // the rest of the second comes later through the pipe.
  start("+\x1b]11;rgb:ffff/ffff/ffff\a+\x1b]11;rgb:ff");
  type("ff/ffff/ffff\x1b\\+q");
  waitEnd();
  EXPECT_TRUE(result_.has_value());
  EXPECT_EQ(model_.keys, (std::vector<std::string>{"+", "+", "+", "q"}));
}

TEST_F(ProgramTest, SendWaitsUntilTakenAndKeepsOrder) {
  start();
  std::thread other([this] {
    // Each send waits until the loop took it, so the 500 messages reach update() in order.
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(program_->send(NumberMsg{i}));
  });
  other.join();
  type("q");
  waitEnd();
  ASSERT_EQ(model_.numbers.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(model_.numbers[static_cast<std::size_t>(i)], i);
  // The program has ended: a send is dropped and does not block.
  EXPECT_FALSE(program_->send(NumberMsg{1}));
}

TEST_F(ProgramTest, SendBeforeRunWaitsForTheProgram) {
  ProgramOptions o;
  o.inputFd = pipe_[0];
  o.writer = &screen_;
  o.catchSignals = false;
  o.detectColorProfile = false;
  program_ = std::make_unique<Program>(model_, o);
  std::atomic<bool> sent{false};
  std::thread early([&] {
    // Run() has not begun, so this send waits until the loop first takes the queue.
    program_->send(NumberMsg{7});
    sent = true;
  });
  model_.sender = program_->sender();
  thread_ = std::thread([this] { result_ = program_->run(); });
  early.join();
  EXPECT_TRUE(sent);
  type("q");
  waitEnd();
  EXPECT_EQ(model_.numbers, std::vector<int>{7});
}

TEST_F(ProgramTest, DrawingIsCoalescedButNoMessageIsDropped) {
  start();
  EXPECT_TRUE(shows("count: 0"));
  const int viewsBefore = model_.views;
  program_->send(FloodMsg{});
  type("q");
  waitEnd();
  EXPECT_EQ(model_.numbers.size(), 100u);
  // Up to 100 updates from one batch cause at most a few renders.
  EXPECT_LE(model_.views - viewsBefore, 3);
}

TEST_F(ProgramTest, CommandsDeliverTheirMessages) {
  // Two empty commands are mixed in; exactly two numbers arrive, one from a worker and one from a
  // timer.
  model_.initCmd = batch(Cmd::run([] { return Msg(NumberMsg{1}); }),
                         Cmd::tick(1ms, [](auto) { return Msg(NumberMsg{2}); }), Cmd::run([] { return Msg(); }), Cmd());
  model_.quitAfterNumbers = 2;
  start();
  waitEnd();
  // Sorted, because the worker and the timer race.
  std::sort(model_.numbers.begin(), model_.numbers.end());
  EXPECT_EQ(model_.numbers, (std::vector<int>{1, 2}));
}

TEST_F(ProgramTest, QuitStopsBlockedCommands) {
  start();
  type("s");
  EXPECT_TRUE(shows("keys: 1"));
  type("q");
  waitEnd();  // would hang if the blocked command were not told to stop
  EXPECT_TRUE(result_.has_value());
}

TEST_F(ProgramTest, ExceptionInUpdateEndsWithError) {
  start();
  program_->send(ThrowMsg{});
  waitEnd();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().code, base::Errc::internal);
  EXPECT_NE(result_.error().message.find("boom"), std::string::npos);
}

TEST_F(ProgramTest, ConfirmedSynchronizedOutputIsUsed) {
  start();
  EXPECT_TRUE(shows("count: 0"));
  EXPECT_EQ(screen_.written().find("\x1b[?2026h"), std::string::npos);
  // The reply mode 2026, value 2, switches synchronized output on; the "+" after it is a key.
  type("\x1b[?2026;2$y+");
  EXPECT_TRUE(shows("count: 1"));
  EXPECT_NE(screen_.written().find("\x1b[?2026h"), std::string::npos);
  EXPECT_EQ(model_.keys, std::vector<std::string>{"+"});  // the reply is not a key
}

// On a real pseudo-terminal: modes set while running, put back after a stop signal.
TEST(ProgramPty, RestoresTerminalOnSigterm) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 30;
  ws.ws_row = 8;
  // A pseudo-terminal of 30 by 8 cells, so the program runs with a real session.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // Keep the master drained so the program never blocks writing.
  std::atomic<bool> stop{false};
  std::string output;
  std::mutex outputMu;
  std::condition_variable outputCv;
  std::thread reader([&] {
    char buf[4096];
    while (!stop) {
      struct pollfd p {
        master, POLLIN, 0
      };
      // A 20 ms poll lets the reader notice `stop`.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(outputMu);
      output.append(buf, static_cast<std::size_t>(n));
      outputCv.notify_all();
    }
  });
  RecordingModel model;
  ProgramOptions o;
  o.inputFd = slave;
  o.outputFd = slave;
  o.detectColorProfile = false;
  Program program(model, o);
  base::Status result;
  std::thread runner([&] { result = program.run(); });
  {
    std::unique_lock lock(outputMu);
    ASSERT_TRUE(outputCv.wait_for(lock, 5s, [&] { return output.find("count: 0") != std::string::npos; }));
  }
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  // Raw mode clears canonical input, echo and signal generation.
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  ::kill(::getpid(), SIGTERM);
  runner.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, base::Errc::cancelled);
  EXPECT_EQ(result.error().message, "terminated by signal SIGTERM");
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // The local modes are exactly as before the program started.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  {
    std::unique_lock lock(outputMu);
    // Leaving the alternate screen and showing the cursor are sent on the way out.
    EXPECT_TRUE(outputCv.wait_for(lock, 5s, [&] { return output.find("\x1b[?1049l") != std::string::npos; }));
    EXPECT_NE(output.find("\x1b[?25h"), std::string::npos);
  }
  stop = true;
  reader.join();
  ::close(master);
  ::close(slave);
}

// A program on a real pseudo-terminal, its output collected.
class PtyRig {
 public:
  PtyRig() {
    struct winsize ws {};
    ws.ws_col = 30;
    ws.ws_row = 8;
    ok = ::openpty(&master, &slave, nullptr, nullptr, &ws) == 0;
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        struct pollfd p {
          master, POLLIN, 0
        };
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~PtyRig() {
    stop_ = true;
    reader_.join();
    ::close(master);
    ::close(slave);
  }
  // Waits until the output, from `from` on, holds `text`; returns where it ends, or npos.
  std::size_t waitFor(std::string_view text, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(lock, 5s, [&] {
      at = output_.find(text, from);
      return at != std::string::npos;
    });
    return at == std::string::npos ? at : at + text.size();
  }
  bool contains(std::string_view text, std::size_t from) {
    std::lock_guard lock(mu_);
    return output_.find(text, from) != std::string::npos;
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  bool ok = false;
  int master = -1, slave = -1;

 private:
  std::atomic<bool> stop_{false};
  std::string output_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread reader_;
};

struct FocusSeen {
  bool focused;
};

// "e" runs an exec command that reports the terminal's mode and waits to be let go; "w"
// writes raw bytes; focus reports are recorded.
class ExecModel : public RecordingModel {
 public:
  Cmd update(Msg msg) override {
    if (const auto* key = msg.as<KeyMsg>()) {
      if (key->name() == "e") {
        ++count;
        // Runs on a worker while the session is suspended. It records whether canonical mode is
        // back, then waits up to 5 s for letGo.
        return Cmd::exec([this] {
          struct termios t {};
          ::tcgetattr(slave, &t);
          cookedDuringExec = (t.c_lflag & ICANON) != 0;
          execRunning = true;
          for (int i = 0; i < 500 && !letGo; ++i) std::this_thread::sleep_for(10ms);
          return Msg(NumberMsg{42});
        });
      }
      // Raw bytes that the program writes to the terminal unchanged.
      if (key->name() == "w") return Cmd::write("\x1b]52;c;aGk=\a");
    }
    if (const auto* focus = msg.as<FocusMsg>()) {
      focusSeen.push_back(focus->focused);
      return {};
    }
    return RecordingModel::update(std::move(msg));
  }
  int slave = -1;
  std::atomic<bool> execRunning{false}, letGo{false}, cookedDuringExec{false};
  std::vector<bool> focusSeen;
};

TEST(ProgramPty, ExecHandsTheTerminalOverAndTakesItBack) {
  PtyRig pty;
  ASSERT_TRUE(pty.ok);
  ExecModel model;
  model.slave = pty.slave;
  ProgramOptions o;
  o.inputFd = pty.slave;
  o.outputFd = pty.slave;
  o.detectColorProfile = false;
  o.catchSignals = false;
  o.reportFocus = true;
  Program program(model, o);
  base::Status result;
  std::thread runner([&] { result = program.run(); });
  ASSERT_NE(pty.waitFor("count: 0"), std::string::npos);
  // Written by the session because reportFocus is set.
  ASSERT_NE(pty.waitFor("\x1b[?1004h"), std::string::npos);

  // Focus reports are messages of their own, never keys.
  pty.type("\x1b[O\x1b[I");
  pty.type("w");
  const std::size_t wrote = pty.waitFor("\x1b]52;c;aGk=\a");
  ASSERT_NE(wrote, std::string::npos);

  pty.type("e");
  for (int i = 0; i < 500 && !model.execRunning; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(model.execRunning);
  EXPECT_TRUE(model.cookedDuringExec);
  // The exec suspend is seen as leaving the alternate screen after the raw write.
  const std::size_t left = pty.waitFor("\x1b[?1049l", wrote);
  ASSERT_NE(left, std::string::npos);
  // Messages are still applied meanwhile, but nothing is drawn.
  program.send(NumberMsg{7});
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pty.contains("count", left));

  model.letGo = true;
  const std::size_t back = pty.waitFor("\x1b[?1049h", left);
  ASSERT_NE(back, std::string::npos);
  // The "e" handler incremented count, and the first frame after resuming shows it.
  EXPECT_NE(pty.waitFor("count: 1", back), std::string::npos) << "drawn afresh";
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ICANON, 0u);

  pty.type("q");
  runner.join();
  EXPECT_TRUE(result.has_value());
  // 7 was taken during the exec, and 42 is the exec result delivered after resume.
  EXPECT_EQ(model.numbers, (std::vector<int>{7, 42}));
  EXPECT_EQ(model.focusSeen, (std::vector<bool>{false, true}));
  // "e", "w" and the focus reports are handled without being recorded as keys.
  EXPECT_EQ(model.keys, (std::vector<std::string>{"q"}));
}

}  // namespace
}  // namespace tui

namespace tui {
namespace {

TEST(Sender, StopsWaitingWhenAskedToStop) {
  // A program that has not started yet never takes the message.
  RecordingModel model;
  ProgramOptions o;
  o.catchSignals = false;
  o.detectColorProfile = false;
  Program program(model, o);
  std::stop_source source;
  bool taken = true;
  // The program never runs, so only the stop request can end the wait.
  std::thread worker([&] { taken = program.sender().send(NumberMsg{1}, source.get_token()); });
  source.request_stop();
  worker.join();
  // A send that stopped waiting before the take returns false.
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace tui
