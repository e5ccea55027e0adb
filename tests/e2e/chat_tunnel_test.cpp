// The chat's own tunnel in a real terminal (tmux) against the substitute server running
// in this process: switched on, answering a filesystem request while the user chats,
// restarted with the terminal tool, switched off; the warning about a running background
// service; a start that fails for an instance without sign-in.
#include "base/process.h"
#include "devserver/server.h"
#include "support/files.h"
#include "support/kernel.h"
#include "support/namespaces.h"
#include "support/scoped.h"
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::readFile;

void writeFile(const fs::path& p, const std::string& text, fs::perms perms) {
  fs::create_directories(p.parent_path());
  support::writeFile(p, text);
  fs::permissions(p, perms);
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ChatTunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    devserver::Options o;
    o.chunkDelay = 5ms;
    server_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(server_->start());
    fs::create_directories(root_.path() / "demo");
    writeFile(root_.path() / "demo" / "README.md", "# Demo\n", fs::perms::owner_read | fs::perms::owner_write);
    // "local" signed in through the browser (tokens in the file); "sa" with a
    // service-account token only.
    writeFile(configDir() / "config.yaml",
              "current-instance: local\n"
              "instances:\n"
              "    local:\n"
              "        url: " +
                  server_->url() +
                  "\n"
                  "        cli_token: cli-token-1\n"
                  "        cli_refresh_token: refresh-1\n"
                  "        api_endpoint: " +
                  server_->url() +
                  "\n"
                  "    sa:\n"
                  "        url: " +
                  server_->url() +
                  "\n"
                  "        token: sa-token\n"
                  "projects:\n"
                  "    - name: demo-project\n"
                  "      path: " +
                  (root_.path() / "demo").string() + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    tmux_ = std::make_unique<support::TmuxSession>(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    tmux_.reset();
    if (server_) server_->stop();
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path configDir() const { return home() / ".config/tesmiro-assistant"; }

  // Starts the chat with `args`, in a mount namespace where a fake systemctl
  // reports the background service as running when `daemonRunning`.
  void startChat(const std::string& args, bool daemonRunning = false) {
    std::string command =
        fmt::format("env -i HOME={} PATH={}:/usr/bin:/bin TERM=\"$TERM\" LANG=C.UTF-8 XDG_RUNTIME_DIR={} {} chat {}",
                    shellQuote(home().string()), shellQuote((root_.path() / "bin").string()),
                    shellQuote((root_.path() / "nobus").string()), shellQuote(TA_BINARY), args);
    if (daemonRunning) {
      writeFile(root_.path() / "bin" / "systemctl",
                "#!/bin/sh\n"
                "case \"$2\" in show) printf 'ActiveState=active\\nMainPID=4242\\nSubState=running\\n' ;; esac\n",
                fs::perms::owner_all);
      fs::create_directories(home() / ".config/systemd/user");
      writeFile(home() / ".config/systemd/user/tesmiro-assistant-tunnel.service", "[Unit]\n",
                fs::perms::owner_read | fs::perms::owner_write);
      std::string ns;
      for (const auto& a : support::unshareArgv()) ns += a + " ";
      command = ns + "sh -c " +
                shellQuote("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/system && exec " + command);
    }
    std::string script =
        command + " 2>" + shellQuote((root_.path() / "chat.err").string()) + "; echo CHAT-EXIT:$?; exec sleep 600";
    ASSERT_TRUE(tmux_->start(script, 110, 40));
    ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  }

  void send(const std::string& text) {
    tmux_->type(text);
    tmux_->keys({"Enter"});
  }

  std::string logText() const { return readFile(configDir() / "tunnel.log"); }

  support::TempDir root_{"ta-chat-tunnel"};
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<support::TmuxSession> tmux_;
};

TEST_F(ChatTunnelE2E, OnRequestRestartOff) {
  startChat("--verbose");
  send("/TUNNEL ON");
  ASSERT_TRUE(tmux_->waitForText("Tunnel started")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("Enabled tools: filesystem"), std::string::npos) << tmux_->last();
  ASSERT_TRUE(server_->waitForRequests("/tunnel/tools", 1, 15s));

  // The assistant uses the local filesystem tool while the user chats.
  send("please use a tool");
  ASSERT_TRUE(tmux_->waitForText("demo-project", 30s)) << tmux_->last();
  EXPECT_NE(tmux_->last().find("The tunnel ran"), std::string::npos) << tmux_->last();
  // Slash commands wait until the reply has ended.
  ASSERT_TRUE(tmux_->waitForText("Enter: send |", 30s)) << tmux_->last();

  send("/tunnel terminal on");
  ASSERT_TRUE(tmux_->waitForText("Enabled tools: filesystem, terminal")) << tmux_->last();
  ASSERT_TRUE(server_->waitForRequests("/tunnel/tools", 2, 15s));
  const auto tools = server_->requests();
  std::string lastCatalogue;
  for (const auto& r : tools)
    if (r.path.find("/tunnel/tools") != std::string::npos) lastCatalogue = r.body;
  EXPECT_NE(lastCatalogue.find("terminal"), std::string::npos) << lastCatalogue;

  send("/tunnel status");
  ASSERT_TRUE(tmux_->waitForText("Tunnel is running")) << tmux_->last();

  send("/tunnel off");
  ASSERT_TRUE(tmux_->waitForText("Tunnel stopped.")) << tmux_->last();
  // Both tunnels ended: the restarted one and the one before it.
  ASSERT_TRUE(tmux_->waitFor([&](const std::string&) {
    std::string log = logText();
    std::size_t n = 0;
    for (std::size_t at = log.find("msg=\"tunnel stopping\""); at != std::string::npos;
         at = log.find("msg=\"tunnel stopping\"", at + 1))
      ++n;
    return n == 2;
  })) << logText();
  EXPECT_EQ(logText().find("instance="), std::string::npos);

  send("/tunnel  off");
  ASSERT_TRUE(tmux_->waitForText("Unknown tunnel command.")) << tmux_->last();
  send("/quit");
  ASSERT_TRUE(tmux_->waitForText("CHAT-EXIT:0")) << tmux_->last();
}

TEST_F(ChatTunnelE2E, StartFailsForAnInstanceWithoutSignIn) {
  startChat("--instance sa --filesystem");
  ASSERT_TRUE(tmux_->waitForText("Tunnel error: instance \"sa\" is not authenticated for tunnel access"))
      << tmux_->last();
  send("/tunnel");
  ASSERT_TRUE(tmux_->waitForText("Tunnel is not running")) << tmux_->last();
  EXPECT_FALSE(server_->waitForRequests("/tunnel/", 1, 300ms));
  send("/quit");
  ASSERT_TRUE(tmux_->waitForText("CHAT-EXIT:0")) << tmux_->last();
}

// The chat's tunnel builds the terminal tool as tunnel connect does: the
// sandbox setting is checked at start and applied to every command.
TEST_F(ChatTunnelE2E, TerminalToolTakesTheConfiguredSandbox) {
  const fs::path config = configDir() / "config.yaml";
  const std::string base = readFile(config);
  auto withSandbox = [&](const std::string& mode) {
    writeFile(config, base + "tunnel:\n    tools:\n        terminal:\n            sandbox: " + mode + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
  };
  withSandbox("jail");
  startChat("--terminal");
  ASSERT_TRUE(tmux_->waitForText("invalid tunnel.tools.terminal.sandbox \"jail\": want off, read-only or"))
      << tmux_->last();
  EXPECT_FALSE(server_->waitForRequests("/tunnel/", 1, 300ms));

  std::string why;
  if (support::landlockAbi(&why) == 0) {
    send("/quit");
    GTEST_SKIP() << "no terminal sandbox to test: " << why;
  }
  withSandbox("read-only");
  send("/tunnel on");
  ASSERT_TRUE(tmux_->waitForText("Tunnel started")) << tmux_->last();
  ASSERT_TRUE(server_->waitForRequests("/tunnel/tools", 1, 15s));
  const fs::path demo = root_.path() / "demo";
  server_->addToolRequest("terminal", "execute",
                          "{\"command\":\"touch planted; echo ran\",\"working_directory\":\"" + demo.string() + "\"}");
  ASSERT_TRUE(server_->waitForRequests("/result", 1, 30s));
  std::string posted;
  for (const auto& r : server_->requests())
    if (r.path.find("/result") != std::string::npos) posted = r.body;
  EXPECT_NE(posted.find("\"stdout\":\"ran\\n\""), std::string::npos) << posted;
  EXPECT_NE(posted.find("Permission denied"), std::string::npos) << posted;
  EXPECT_FALSE(fs::exists(demo / "planted"));
  send("/quit");
  ASSERT_TRUE(tmux_->waitForText("CHAT-EXIT:0")) << tmux_->last();
}

TEST_F(ChatTunnelE2E, WarnsWhenTheBackgroundServiceRuns) {
  if (!support::mountNamespacesWork()) GTEST_SKIP() << "no mount namespaces here";
  startChat("", /*daemonRunning=*/true);
  send("/tunnel on");
  ASSERT_TRUE(tmux_->waitForText("Tunnel daemon is already running.")) << tmux_->last();
  ASSERT_TRUE(tmux_->waitForText("Tunnel started")) << tmux_->last();
  send("/quit");
  ASSERT_TRUE(tmux_->waitForText("CHAT-EXIT:0")) << tmux_->last();
}

}  // namespace
