/*
 * Tests the tunnel commands and messages: a table of "/tunnel" inputs checked against replies,
 * flags, tag and issued command; the tag rules of updateTunnel across one sequence of starts; the
 * daemon check through a fake service manager; and real starts against a local development server
 * in a private configuration home. The real starts check the failure messages, a tool request
 * round trip, and which thread closes the log file and when. Commands are run at once with yield
 * only where they touch nothing outside the model.
 */
#include "chat/tunnel_control.h"

#include "chat/layout.h"
#include "chat/styles.h"
#include "devserver/server.h"
#include "support/scoped.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWarning(kDaemonWarning);
// Must equal handleTunnelStatus's text exactly, since replies are compared whole.
const std::string kNotRunning =
    "⚪ Tunnel is not running\n\nUse `/tunnel on` to start, or `/tunnel filesystem on` / `/tunnel terminal on` to "
    "enable specific tools.";

TuiModel chatModel() {
  TuiModel m;
  m.input = newInput();
  setWindowSize(m, 80, 24);
  return m;
}

// What the update loop takes from a tunnel message: its command, and whether the message
// is finished (goes no further than the tunnel). False when it was no tunnel message.
bool took(std::optional<Handled> handled, tui::Cmd& cmd, bool& finished) {
  if (!handled) return false;
  cmd = std::move(handled->cmd);
  // finished is the inverse of toTail.
  finished = !handled->toTail;
  return true;
}

// What a command yields when run at once (only for commands that touch nothing).
tui::Msg yield(const tui::Cmd& cmd) { return cmd.fn()(std::stop_token()); }

// The tunnel state a case starts from; every flag defaults to off.
struct Given {
  bool running = false, starting = false, fs = false, term = false, daemon = false;
};

TEST(TunnelCommands, RepliesAndState) {
  struct Case {
    const char* input;
    Given given;
    std::vector<std::string> replies;
    bool starts;     // a start is issued
    bool stopped;    // a TunnelStoppedMsg command is issued
    bool cancelled;  // the running tunnel's stop function was called
    bool wantFs, wantTerm;
  };
  // Each case starts at startTag 7, so an issued start shows as 8.
  const Case cases[] = {
      {"/tunnel", {}, {kNotRunning}, false, false, false, false, false},
      {"/tunnel status", {.starting = true, .fs = true}, {kNotRunning}, false, false, false, true, false},
      {"/tunnel status",
       {.running = true, .fs = true, .term = true, .daemon = true},
       {"🟢 Tunnel is running\n\nEnabled tools: filesystem, terminal\n\n" + kWarning},
       false,
       false,
       false,
       true,
       true},
      {"/tunnel",
       {.running = true, .term = true},
       {"🟢 Tunnel is running\n\nEnabled tools: terminal"},
       false,
       false,
       false,
       false,
       true},
      {"/tunnel", {.running = true}, {"🟢 Tunnel is running (no tools enabled)"}, false, false, false, false, false},
      {"/tunnel on", {}, {}, true, false, false, true, false},
      {"/tunnel on", {.term = true}, {}, true, false, false, false, true},
      {"/tunnel on", {.daemon = true}, {kWarning}, true, false, false, true, false},
      {"/tunnel on",
       {.running = true, .fs = true},
       {"Tunnel is already running. Use `/tunnel status` to see current state."},
       false,
       false,
       false,
       true,
       false},
      {"/tunnel on",
       {.starting = true, .fs = true},
       {"Tunnel is already running. Use `/tunnel status` to see current state."},
       false,
       false,
       false,
       true,
       false},
      {"/tunnel off", {.running = true, .fs = true}, {"🔴 Tunnel stopped."}, false, true, true, true, false},
      {"/tunnel off", {.starting = true, .fs = true}, {"🔴 Tunnel stopped."}, false, true, false, true, false},
      {"/tunnel off", {.fs = true}, {"Tunnel is not running."}, false, false, false, true, false},
      {"/tunnel terminal on", {.fs = true}, {}, true, false, false, true, true},
      {"/tunnel terminal on", {.daemon = true}, {kWarning}, true, false, false, false, true},
      {"/tunnel terminal on", {.running = true, .fs = true}, {}, true, false, true, true, true},
      {"/tunnel terminal on", {.term = true}, {"Terminal tool is already enabled."}, false, false, false, false, true},
      {"/tunnel terminal off", {}, {"Terminal tool is already disabled."}, false, false, false, false, false},
      {"/tunnel filesystem off",
       {.fs = true},
       {"🔴 Filesystem tool disabled. Tunnel stopped (no tools enabled)."},
       false,
       true,
       false,
       false,
       false},
      {"/tunnel filesystem off",
       {.running = true, .fs = true},
       {"🔴 Filesystem tool disabled. Tunnel stopped (no tools enabled)."},
       false,
       true,
       true,
       false,
       false},
      {"/tunnel filesystem off", {.running = true, .fs = true, .term = true}, {}, true, false, true, false, true},
      {"/tunnel filesystem off", {.starting = true, .fs = true, .term = true}, {}, true, false, false, false, true},
      // Switching a tool off while stopped keeps the tunnel stopped, whatever else is wanted.
      {"/tunnel filesystem off",
       {.fs = true, .term = true},
       {"🔴 Filesystem tool disabled. Tunnel stays stopped (use `/tunnel on` to start it)."},
       false,
       false,
       false,
       false,
       true},
      {"/tunnel terminal off",
       {.fs = true, .term = true, .daemon = true},
       {"🔴 Terminal tool disabled. Tunnel stays stopped (use `/tunnel on` to start it)."},
       false,
       false,
       false,
       true,
       false},
      {"/tunnel terminal off",
       {.term = true},
       {"🔴 Terminal tool disabled. Tunnel stopped (no tools enabled)."},
       false,
       true,
       false,
       false,
       false},
      {"/tunnel filesystem on",
       {.fs = true},
       {"Filesystem tool is already enabled."},
       false,
       false,
       false,
       true,
       false},
      {"/tunnel restart",
       {},
       {"Unknown tunnel command. Use `/help` to see available commands."},
       false,
       false,
       false,
       false,
       false},
      {"/tunnel  on",
       {},
       {"Unknown tunnel command. Use `/help` to see available commands."},
       false,
       false,
       false,
       false,
       false},
      {"/tunnel filesystem",
       {},
       {"Unknown tunnel command. Use `/help` to see available commands."},
       false,
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}{}{}{}{}", c.input, c.given.running ? "running " : "",
                             c.given.starting ? "starting " : "", c.given.fs ? "fs " : "", c.given.term ? "term " : "",
                             c.given.daemon ? "daemon" : ""));
    TuiModel m = chatModel();
    m.input.setValue(c.input);
    m.tunnel.running = c.given.running;
    m.tunnel.starting = c.given.starting;
    m.tunnel.filesystemEnabled = c.given.fs;
    m.tunnel.terminalEnabled = c.given.term;
    m.tunnel.daemonRunning = c.given.daemon;
    // A non-zero tag makes "no start" (7) and "one start" (8) both visible.
    m.tunnel.startTag = 7;
    bool cancelled = false;
    // Only a running tunnel gets a cancel function, as the screen has none before
    // TunnelStartedMsg; so "off" while starting expects cancelled false.
    if (c.given.running || c.given.starting) {
      if (c.given.running) m.effects.cancelTunnel = [&cancelled] { cancelled = true; };
      // Gives effects a log reference for stopTunnel to reset.
      m.effects.tunnelLog = LogFile(std::tmpfile(), [](std::FILE* f) { std::fclose(f); });
    }

    tui::Cmd cmd = handleTunnelCommand(m, c.input);

    std::vector<std::string> replies;
    for (const auto& msg : m.messages) {
      EXPECT_EQ(msg.role, "assistant");
      replies.push_back(msg.content);
    }
    // A start adds no reply of its own; only warnings and status texts appear, in order.
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(m.input.value(), "");
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_EQ(m.tunnel.filesystemEnabled, c.wantFs);
    EXPECT_EQ(m.tunnel.terminalEnabled, c.wantTerm);
    // A start leaves starting set, running clear, the tag raised by one and a run command.
    if (c.starts) {
      EXPECT_TRUE(m.tunnel.starting);
      EXPECT_FALSE(m.tunnel.running);
      EXPECT_EQ(m.tunnel.startTag, 8);
      EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::run);
    } else {
      EXPECT_EQ(m.tunnel.startTag, 7);
    }
    if (c.stopped) {
      ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::run);
      // Safe to run at once: the stop command only builds a TunnelStoppedMsg.
      EXPECT_TRUE(yield(cmd).is<TunnelStoppedMsg>());
    }
    // Replies alone must return an empty command.
    if (!c.starts && !c.stopped) {
      EXPECT_FALSE(cmd);
    }
    // After any stop the screen holds neither a cancel function nor a log reference.
    if (c.cancelled || c.stopped) {
      EXPECT_FALSE(m.tunnel.running);
      EXPECT_FALSE(m.effects.cancelTunnel);
      EXPECT_FALSE(m.effects.tunnelLog);
    }
  }
}

// Walks one sequence of starts to show that only the start whose tag is current on arrival becomes
// the running tunnel, and every other one is cancelled.
TEST(TunnelMessages, OnlyTheLatestStartIsKept) {
  TuiModel m = chatModel();
  // The issued start commands are never run here, so the instance need not exist.
  m.tunnel.instanceName = "nowhere";
  int cancels = 0;
  auto startedMsg = [&](int tag) {
    TunnelStartedMsg s;
    // Counts cancels, so each dropped start is seen to be released.
    s.cancel = [&cancels] { ++cancels; };
    s.tag = tag;
    s.run = tui::Cmd::run([] { return tui::Msg(); });
    return tui::Msg(std::move(s));
  };
  tui::Cmd cmd;
  bool finished = false;

  // The start request of --filesystem.
  m.tunnel.filesystemEnabled = true;
  tui::Msg request = TunnelStartRequestMsg{};
  // From the default tag 0 the request starts tag 1 and is finished by the tunnel code.
  ASSERT_TRUE(took(updateTunnel(m, request), cmd, finished));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(m.tunnel.starting);
  EXPECT_EQ(m.tunnel.startTag, 1);
  EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::run);

  // A second request while starting is ignored.
  cmd = {};
  // Already starting, so toTail comes back: no command, tag unchanged, the message goes on.
  ASSERT_TRUE(took(updateTunnel(m, request), cmd, finished));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(cmd);
  EXPECT_EQ(m.tunnel.startTag, 1);

  // The terminal tool is switched on while the first start is in flight.
  (void)handleTunnelCommand(m, "/tunnel terminal on");
  // The toggle stops the starting tunnel, which has no cancel yet, and begins start 2.
  EXPECT_EQ(m.tunnel.startTag, 2);

  // The first start completes late: it is cancelled and never runs.
  tui::Msg first = startedMsg(1);
  cmd = {};
  ASSERT_TRUE(took(updateTunnel(m, first), cmd, finished));
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(cmd);
  EXPECT_FALSE(m.tunnel.running);
  // Still starting, because start 2 is awaited.
  EXPECT_TRUE(m.tunnel.starting);
  // So does its failure, had it failed.
  tui::Msg firstFailed = TunnelErrorMsg{base::Error{base::Errc::io, "stale"}, 1};
  // Error tag 1 differs from startTag 2, so it adds no reply and leaves starting as it is.
  ASSERT_TRUE(took(updateTunnel(m, firstFailed), cmd, finished));
  EXPECT_TRUE(m.tunnel.starting);
  EXPECT_TRUE(m.messages.empty());

  // The latest one runs.
  tui::Msg second = startedMsg(2);
  ASSERT_TRUE(took(updateTunnel(m, second), cmd, finished));
  EXPECT_FALSE(finished);
  // The kept start's cancel is stored, not called.
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(m.tunnel.running);
  EXPECT_FALSE(m.tunnel.starting);
  EXPECT_TRUE(m.effects.cancelTunnel);
  EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::run);
  ASSERT_EQ(m.messages.size(), 1u);
  EXPECT_EQ(m.messages.back().content, "🟢 Tunnel started\n\nEnabled tools: filesystem, terminal");

  // The background service turns out to run as well.
  tui::Msg daemon = DaemonStatusMsg{true};
  ASSERT_TRUE(took(updateTunnel(m, daemon), cmd, finished));
  EXPECT_TRUE(m.tunnel.daemonRunning);
  // The daemon runs while the tunnel runs, so the warning is added.
  EXPECT_EQ(m.messages.back().content, kWarning);

  // Off while a start is in flight: the start completes and is cancelled.
  (void)handleTunnelCommand(m, "/tunnel off");
  // Off calls the stored cancel of the running start 2.
  EXPECT_EQ(cancels, 2);
  (void)handleTunnelCommand(m, "/tunnel on");
  (void)handleTunnelCommand(m, "/tunnel off");
  // On raised the tag to 3 and off cleared starting, so a start arriving with the current tag 3 is
  // still dropped.
  tui::Msg late = startedMsg(m.tunnel.startTag);
  cmd = {};
  ASSERT_TRUE(took(updateTunnel(m, late), cmd, finished));
  EXPECT_EQ(cancels, 3);
  EXPECT_FALSE(cmd);
  EXPECT_FALSE(m.tunnel.running);

  tui::Msg stopped = TunnelStoppedMsg{};
  ASSERT_TRUE(took(updateTunnel(m, stopped), cmd, finished));
  EXPECT_FALSE(m.tunnel.running);
  // Stopped clears effects again even though off already did.
  EXPECT_FALSE(m.effects.cancelTunnel);

  tui::Msg other = StreamStartMsg{};
  // A message that is no tunnel message yields nullopt.
  EXPECT_FALSE(took(updateTunnel(m, other), cmd, finished));
}

TEST(TunnelMessages, StartFailureIsShownOnce) {
  TuiModel m = chatModel();
  (void)handleTunnelCommand(m, "/tunnel on");
  // The error carries the current tag, so it is shown.
  tui::Msg failed = TunnelErrorMsg{base::Error{base::Errc::io, "no way"}, m.tunnel.startTag};
  tui::Cmd cmd;
  bool finished = false;
  ASSERT_TRUE(took(updateTunnel(m, failed), cmd, finished));
  EXPECT_FALSE(m.tunnel.starting);
  EXPECT_FALSE(m.tunnel.running);
  ASSERT_EQ(m.messages.size(), 1u);
  EXPECT_EQ(m.messages[0].content, "⚠️ Tunnel error: no way");
  // Quiet when the service is found stopped.
  tui::Msg daemon = DaemonStatusMsg{false};
  ASSERT_TRUE(took(updateTunnel(m, daemon), cmd, finished));
  EXPECT_EQ(m.messages.size(), 1u);
}

// A service manager whose status returns the given result; every other operation succeeds and does
// nothing.
class FakeManager final : public service::Manager {
 public:
  explicit FakeManager(base::Result<service::ServiceInfo> info) : info_(std::move(info)) {}
  base::Status install(const service::InstallOptions&) override { return {}; }
  bool isSupported() const override { return true; }
  std::string logPath() const override { return ""; }
  std::string platformName() const override { return "fake"; }
  base::Status restart() override { return {}; }
  base::Status start() override { return {}; }
  base::Result<service::ServiceInfo> status() override { return info_; }
  base::Status stop() override { return {}; }
  base::Status uninstall() override { return {}; }

 private:
  base::Result<service::ServiceInfo> info_;
};

TEST(TunnelMessages, DaemonCheck) {
  struct Case {
    const char* name;
    std::function<base::Result<std::unique_ptr<service::Manager>>()> factory;
    bool want;
  };
  // A factory error, a running service, a stopped one and a failing status query; only the running
  // one yields true.
  const Case cases[] = {
      {"no systemd",
       [] { return base::Result<std::unique_ptr<service::Manager>>(std::unexpected(service::ErrSystemdNotAvailable)); },
       false},
      {"running",
       [] {
         return base::Result<std::unique_ptr<service::Manager>>(
             std::make_unique<FakeManager>(service::ServiceInfo{.installed = true, .running = true}));
       },
       true},
      {"stopped",
       [] {
         return base::Result<std::unique_ptr<service::Manager>>(
             std::make_unique<FakeManager>(service::ServiceInfo{.installed = true}));
       },
       false},
      {"status fails",
       [] {
         return base::Result<std::unique_ptr<service::Manager>>(
             std::make_unique<FakeManager>(std::unexpected(base::Error{base::Errc::io, "no bus"})));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tui::Msg msg = yield(checkDaemonCmd(c.factory));
    const auto* status = msg.as<DaemonStatusMsg>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->running, c.want);
  }
}

// A private configuration home with the substitute server as instance
// "local" (tokens in the file, no keychain needed).
class TunnelStart : public ::testing::Test {
 protected:
  // A project directory with one file gives the filesystem tool something to list.
  void SetUp() override {
    server_ = std::make_unique<devserver::Server>(devserver::Options{});
    ASSERT_TRUE(server_->start());
    fs::create_directories(tmp_.path() / "proj");
    std::ofstream(tmp_.path() / "proj" / "notes.txt") << "hello\n";
  }
  void writeConfig(const std::string& text) {
    fs::create_directories(configFile().parent_path());
    std::ofstream(configFile(), std::ios::trunc) << text;
    fs::permissions(configFile(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // The instance's YAML entry: both URLs point to the development server, and a CLI token with a
  // refresh token is what the CLI-auth check is given.
  std::string signedIn(const std::string& name = "local") {
    return "    " + name + ":\n        url: " + server_->url() + "\n        api_endpoint: " + server_->url() +
           "\n        cli_token: cli-token-1\n        cli_refresh_token: refresh-1\n";
  }
  // Lies under the XDG_CONFIG_HOME set below.
  fs::path configFile() const { return tmp_.path() / "cfg" / "tesmiro-assistant" / "config.yaml"; }
  fs::path logFile() const { return tmp_.path() / "cfg" / "tesmiro-assistant" / "tunnel.log"; }

  // Runs startTunnelCmd's work for the model, as the runtime would.
  tui::Msg start(TuiModel& m) {
    // Raises the tag as beginStart does, without touching the input.
    m.tunnel.starting = true;
    ++m.tunnel.startTag;
    return yield(startTunnelCmd(m));
  }

  support::TempDir tmp_{"ta-chat-tunnel"};
  // HOME and XDG_CONFIG_HOME point into the temporary directory, the config override variable is
  // unset, and the session bus address points nowhere.
  support::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  support::ScopedEnv xdg_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
  support::ScopedEnv config_{"TESMIRO_ASSISTANT_CONFIG", std::nullopt};
  support::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(TunnelStart, Failures) {
  struct Case {
    const char* name;
    std::string config;
    std::string tunnelInstance, chatInstance;
    std::string want;
  };
  // Each case must fail before any request reaches the server.
  const Case cases[] = {
      {"no instance at all", "instances: {}\n", "", "",
       "no instance configured; use 'tesmiro-assistant config use-instance <name>' first"},
      {"unknown instance", "current-instance: local\ninstances:\n" + signedIn(), "", "ghost",
       "instance \"ghost\" not found: instance \"ghost\" not found in config"},
      {"tunnel instance wins", "current-instance: local\ninstances:\n" + signedIn(), "other", "local",
       "instance \"other\" not found: instance \"other\" not found in config"},
      {"no CLI credentials",
       "current-instance: sa\ninstances:\n    sa:\n        url: " + server_->url() + "\n        token: glsa_x\n", "",
       "", "instance \"sa\" is not authenticated for tunnel access; run 'tesmiro-assistant auth -i sa' first"},
      {"broken file", "instances: [\n", "", "", "failed to load config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    TuiModel m = chatModel();
    m.tunnel.filesystemEnabled = true;
    m.tunnel.instanceName = c.tunnelInstance;
    m.instanceName = c.chatInstance;
    tui::Msg msg = start(m);
    const auto* failed = msg.as<TunnelErrorMsg>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->tag, m.tunnel.startTag);
    // rfind at 0 tests a prefix, since the broken-file message goes on with the parser's own text.
    EXPECT_EQ(failed->err.message.rfind(c.want, 0), 0u) << failed->err.message;
  }
  EXPECT_TRUE(server_->requests().empty());
}

// Whether some descriptor of this process still refers to `path`.
bool fileIsOpen(const fs::path& path) {
  // Reads the descriptor links under /proc/self/fd, so it needs a Linux-style /proc.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Errors are ignored; an unreadable entry gives an empty path that never matches.
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

// Runs a verbose filesystem tunnel through one tool request, switches it off, and checks that the
// worker thread, not the screen, closes the log.
TEST_F(TunnelStart, RunsUntilSwitchedOffAndItsThreadClosesTheLog) {
  writeConfig("current-instance: local\ninstances:\n" + signedIn() +
              "projects:\n    - name: demo\n      path: " + (tmp_.path() / "proj").string() + "\n");
  TuiModel m = chatModel();
  m.tunnel.filesystemEnabled = true;
  m.tunnel.verbose = true;
  tui::Msg msg = start(m);
  // Prints the error text when the start failed instead.
  ASSERT_TRUE(msg.is<TunnelStartedMsg>()) << (msg.is<TunnelErrorMsg>() ? msg.as<TunnelErrorMsg>()->err.message : "");
  EXPECT_TRUE(msg.as<TunnelStartedMsg>()->logFile);
  tui::Cmd run;
  bool finished = false;
  ASSERT_TRUE(took(updateTunnel(m, msg), run, finished));
  ASSERT_TRUE(m.tunnel.running);
  ASSERT_EQ(run.kind(), tui::Cmd::Kind::run);

  // The runtime's worker.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Stands in for the runtime's worker; the jthread's own stop_token is passed as programStop.
  std::jthread worker([&, fn = run.fn()](std::stop_token programStop) {
    (void)fn(programStop);
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  // Releases the test's own references so they cannot keep the tunnel or the log open.
  run = {};
  msg = tui::Msg();

  // A list_projects request must come back done and name the "demo" project from the config.
  std::string id = server_->addToolRequest("filesystem", "list_projects", "{}");
  auto outcome = server_->waitForToolOutcome(id, 20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, "done");
  EXPECT_NE(outcome->result.find("demo"), std::string::npos) << outcome->result;

  tui::Cmd off = handleTunnelCommand(m, "/tunnel off");
  // Off drops the screen's log reference at once, while the worker still writes.
  EXPECT_FALSE(m.effects.tunnelLog);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ended; })) << "the tunnel did not end when cancelled";
  }
  worker.join();
  // Checked only after the worker ended, when the tunnel's thread has closed the log.
  EXPECT_FALSE(fileIsOpen(logFile()));

  struct stat st {};
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  // The mode openLogFile creates the file with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(logFile());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("msg=\"request completed\""), std::string::npos) << text.str();
  // Written by the tunnel's thread after the screen had let go of the file.
  EXPECT_NE(text.str().find("msg=\"tunnel stopping\""), std::string::npos) << text.str();
  // No log line may carry an instance field.
  EXPECT_EQ(text.str().find("instance="), std::string::npos) << text.str();
}

// A filesystem-only start is superseded by a terminal toggle; once applied and dropped, its log
// closes and the tunnel never polls the server.
TEST_F(TunnelStart, SupersededStartNeverRunsAndClosesItsLog) {
  writeConfig("current-instance: local\ninstances:\n" + signedIn());
  TuiModel m = chatModel();
  m.tunnel.filesystemEnabled = true;
  m.tunnel.verbose = true;
  tui::Msg first = start(m);
  ASSERT_TRUE(first.is<TunnelStartedMsg>());
  // Built but not run, the tunnel already holds the log open.
  EXPECT_TRUE(fileIsOpen(logFile()));
  (void)handleTunnelCommand(m, "/tunnel terminal on");  // a newer start is issued
  tui::Cmd cmd;
  bool finished = false;
  ASSERT_TRUE(took(updateTunnel(m, first), cmd, finished));
  EXPECT_FALSE(cmd);
  first = tui::Msg();
  // With the message gone, nothing holds the PreparedTunnel any more.
  EXPECT_FALSE(fileIsOpen(logFile()));
  // No poll within 300 ms shows the tunnel never ran.
  EXPECT_FALSE(server_->waitForRequests("/tunnel/poll", 1, 300ms));
}

TEST_F(TunnelStart, WithoutVerboseNothingIsLogged) {
  writeConfig("current-instance: local\ninstances:\n" + signedIn());
  TuiModel m = chatModel();
  m.tunnel.terminalEnabled = true;
  tui::Msg msg = start(m);
  ASSERT_TRUE(msg.is<TunnelStartedMsg>());
  // Without verbose no log is opened, so no tunnel.log is created.
  EXPECT_FALSE(msg.as<TunnelStartedMsg>()->logFile);
  EXPECT_FALSE(fs::exists(logFile()));
}

}  // namespace
}  // namespace chat
