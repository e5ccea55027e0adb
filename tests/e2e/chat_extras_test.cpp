// Drives `tesmiro-assistant chat` in a real terminal (tmux) against the substitute server
// running in this process, for what gets text out of the chat and back into it: /copy
// through the terminal's clipboard, /export, composing in an editor, notifications, and
// resuming an earlier conversation from the local list.
#include "base/process.h"
#include "devserver/server.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/scoped.h"
#include "support/tmux.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Waits (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(30ms);
  }
  return pred();
}

class ChatExtrasE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    devserver::Options o;
    o.chunkDelay = 10ms;
    server_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(server_->start());
    tmux_ = std::make_unique<support::TmuxSession>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(work_);
  }
  void TearDown() override {
    tmux_.reset();
    if (server_) server_->stop();
  }

  fs::path configDir() const { return home_.path() / ".config/tesmiro-assistant"; }

  // Starts the chat in the working directory `work_`, with no display and the tmux it
  // runs in made known (TMUX), plus `env` (NAME='value' words). As an interactive shell
  // would run it in a job of its own, the shell around it ignores Ctrl+C.
  void startChat(const std::string& args, const std::string& env = "", int width = 100, int height = 30) {
    const std::string script = fmt::format(
        "cd '{}'; trap '' INT; env -i HOME='{}' PATH=/usr/bin:/bin TERM=\"$TERM\" TMUX=\"$TMUX\" LANG=C.UTF-8 "
        "TESMIRO_URL='{}' TESMIRO_SA_TOKEN=dev-token {} '{}' chat {} 2>/tmp/ta-chat-x-$$.err; echo CHAT-EXIT:$?; "
        "cat /tmp/ta-chat-x-$$.err; rm -f /tmp/ta-chat-x-$$.err; exec sleep 600",
        work_.string(), home_.path().string(), server_->url(), env, TA_BINARY, args);
    ASSERT_TRUE(tmux_->start(script, width, height));
  }

  void send(const std::string& text) {
    tmux_->type(text);
    tmux_->keys({"Enter"});
  }

  // Sends `text` and waits until the reply has ended.
  void exchange(const std::string& text) {
    const int before = static_cast<int>(server_->requests().size());
    send(text);
    ASSERT_TRUE(eventually([&] { return static_cast<int>(server_->requests().size()) > before; }));
    ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
  }

  void quit() {
    send("/quit");
    ASSERT_TRUE(tmux_->waitForText("CHAT-EXIT:")) << tmux_->last();
  }

  // The program run outside the terminal, against the same server and home.
  e2e::RunOptions plainRun() const {
    e2e::RunOptions o;
    o.env = {{"HOME", home_.path().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"TESMIRO_ASSISTANT_CONFIG", std::nullopt},
             {"TESMIRO_URL", server_->url()},
             {"TESMIRO_SA_TOKEN", "dev-token"}};
    o.cwd = home_.path().string();
    return o;
  }

  support::TempDir home_{"ta-chatx"};
  fs::path work_ = home_.path() / "work";
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<support::TmuxSession> tmux_;
};

// Inside tmux with set-clipboard on and no display, /copy goes through the terminal's
// clipboard escape, which tmux keeps as a paste buffer: exactly the reply's Markdown.
TEST_F(ChatExtrasE2E, CopyReachesTmuxThroughTheClipboardEscape) {
  startChat("");
  tmux_->command({"set-option", "-s", "set-clipboard", "on"});
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  exchange("hi");

  send("/copy code");
  ASSERT_TRUE(tmux_->waitForText("Copied the last code block (")) << tmux_->last();
  EXPECT_TRUE(eventually([&] {
    return tmux_->command({"show-buffer"}) == "tesmiro-assistant prompt \"show me a chart\"\n";
  })) << tmux_->command({"show-buffer"});

  // The substitute server's reply to "hi" as the chat holds it: its messages, a blank line
  // between them.
  const std::string reply =
      "Hello! I'm the **Tesmiro Assistant**, answering from the local development server.\n\n"
      "You asked:\n\n> hi\n\n"
      "Things to try:\n\n"
      "- say *tool* to see a tool call, run through your tunnel when one is connected\n"
      "- say *approval* to be asked before a tool runs\n"
      "- say *chart* to get a time-series chart\n\n"
      "```sh\ntesmiro-assistant prompt \"show me a chart\"\n```";
  const std::size_t requests = server_->requests().size();
  send("/copy");
  ASSERT_TRUE(tmux_->waitForText("Copied the last reply (")) << tmux_->last();
  eventually([&] { return tmux_->command({"show-buffer"}) == reply; });
  EXPECT_EQ(tmux_->command({"show-buffer"}), reply);
  EXPECT_NE(tmux_->last().find(fmt::format("Copied the last reply ({} characters).", reply.size())), std::string::npos)
      << tmux_->last();

  send("/copy 2");
  ASSERT_TRUE(tmux_->waitForText("Nothing to copy: there is only 1 reply, not 2.")) << tmux_->last();
  // Nothing of this went to the server.
  EXPECT_EQ(server_->requests().size(), requests);
  quit();
}

TEST_F(ChatExtrasE2E, ExportWritesAPrivateMarkdownFile) {
  startChat("");
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  exchange("what is up");
  send("/help");
  ASSERT_TRUE(tmux_->waitForText("More commands:")) << tmux_->last();

  send("/export");
  ASSERT_TRUE(tmux_->waitForText("Exported the conversation to " + work_.string())) << tmux_->last();
  fs::path written;
  for (const auto& e : fs::directory_iterator(work_)) written = e.path();
  ASSERT_TRUE(written.filename().string().starts_with("tesmiro-chat-")) << written;
  EXPECT_EQ(modeOf(written), 0600u);
  const std::string text = support::readFile(written);
  EXPECT_TRUE(text.starts_with("# Tesmiro Assistant conversation\n\n- Conversation: ")) << text;
  EXPECT_NE(text.find("\n## You\n\nwhat is up\n\n## Assistant\n\nHello! I'm the **Tesmiro Assistant**"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("More commands"), std::string::npos) << "the chat's own answers are not exported";
  EXPECT_EQ(text.find("Exported the conversation"), std::string::npos) << "notices are not exported";

  // An explicit name under ~ replaces what is there.
  support::writeFile(home_.path() / "notes.md", "old notes");
  send("/export ~/notes.md");
  ASSERT_TRUE(tmux_->waitForText("Exported the conversation to " + (home_.path() / "notes.md").string()))
      << tmux_->last();
  EXPECT_TRUE(support::readFile(home_.path() / "notes.md").starts_with("# Tesmiro Assistant conversation"));
  EXPECT_EQ(modeOf(home_.path() / "notes.md"), 0600u);

  send("/export /nonexistent-dir/x.md");
  ASSERT_TRUE(tmux_->waitForText("Could not export the conversation: /nonexistent-dir/x.md")) << tmux_->last();
  quit();
}

// Ctrl+G: the editor gets the normal screen and the input; Ctrl+C inside it ends the
// editor, not the chat; the saved text comes back as the input, unsent.
TEST_F(ChatExtrasE2E, ComposeInTheEditor) {
  const fs::path editor = home_.path() / "editor.sh";
  support::writeFile(editor,
                     "#!/bin/sh\n"
                     "trap 'rm -f \"$HOME/ready\"; exit 130' INT\n"
                     "echo \"$#:$1:$(stat -c %a \"$2\")\" > \"$HOME/args\"\n"
                     "echo \"$2\" > \"$HOME/file\"\n"
                     "cp \"$2\" \"$HOME/seen\"\n"
                     "touch \"$HOME/ready\"\n"
                     "i=0; while [ ! -e \"$HOME/go\" ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n"
                     "rm -f \"$HOME/go\" \"$HOME/ready\"\n"
                     "printf 'from the editor\\nsecond line\\n' > \"$2\"\n",
                     fs::perms::owner_all);
  startChat("", fmt::format("EDITOR='{} --wait'", editor.string()));
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  tmux_->type("draft text");
  tmux_->keys({"C-g"});
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.path() / "ready"); })) << tmux_->screen();
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "0\n") << "the editor has the normal screen";
  EXPECT_EQ(support::readFile(home_.path() / "seen"), "draft text");
  EXPECT_EQ(support::readFile(home_.path() / "args"), "2:--wait:600\n") << "the file comes last, private";

  // Ctrl+C reaches the editor (and the shell around it), not the chat.
  tmux_->keys({"C-c"});
  ASSERT_TRUE(tmux_->waitForText("exited with status 130.")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("│ draft text"), std::string::npos) << tmux_->last();
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "1\n");

  tmux_->keys({"C-g"});
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.path() / "ready"); })) << tmux_->screen();
  support::writeFile(home_.path() / "go", "");
  ASSERT_TRUE(tmux_->waitForText("│ second line")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("│ from the editor"), std::string::npos) << tmux_->last();
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "1\n");
  EXPECT_TRUE(server_->requests().empty()) << "the text is not sent";
  std::string file = support::readFile(home_.path() / "file");
  if (!file.empty()) file.pop_back();
  EXPECT_TRUE(file.ends_with(".md")) << file;
  EXPECT_FALSE(fs::exists(file)) << "the temporary file is removed";

  tmux_->keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return !server_->requests().empty(); }));
  EXPECT_NE(server_->requests().front().body.find(R"("text":"from the editor\nsecond line\n<context>)"),
            std::string::npos)
      << server_->requests().front().body;
}

// With the window's focus gone (the terminal reports it), a completed reply rings the bell
// (inside tmux without passthrough); the focus reports never reach the input.
TEST_F(ChatExtrasE2E, NotifiesWhenTheWindowHasNoFocus) {
  startChat("");
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  tmux_->command({"send-keys", "-t", "main", "-H", "1b", "5b", "4f"});  // CSI O: focus out
  tmux_->type("hi");
  tmux_->command({"send-keys", "-t", "main", "-H", "1b", "5b", "49", "1b", "5b", "4f"});  // in, out
  ASSERT_TRUE(tmux_->waitForText("│ hi  ")) << tmux_->last();
  EXPECT_EQ(tmux_->display("#{window_bell_flag}"), "0\n");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitForText("Enter: send |")) << tmux_->last();
  EXPECT_TRUE(eventually([&] { return tmux_->display("#{window_bell_flag}") == "1\n"; }));
  EXPECT_EQ(tmux_->last().find("[I"), std::string::npos) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("[O"), std::string::npos) << tmux_->last();
}

TEST_F(ChatExtrasE2E, NotifySwitchedOffInTheConfiguration) {
  support::writeFile(configDir() / "config.yaml", "chat:\n    notify: false\n");
  startChat("");
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  tmux_->command({"send-keys", "-t", "main", "-H", "1b", "5b", "4f"});
  exchange("hi");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tmux_->display("#{window_bell_flag}"), "0\n");
}

TEST_F(ChatExtrasE2E, ResumeFromTheListOfConversations) {
  startChat("");
  ASSERT_TRUE(tmux_->waitForText("Type your message...")) << tmux_->last();
  exchange("first topic question");
  quit();
  const fs::path list = configDir() / "chats.yaml";
  ASSERT_TRUE(fs::exists(list));
  EXPECT_EQ(modeOf(list), 0600u);
  const std::string recorded = support::readFile(list);
  EXPECT_NE(recorded.find("server: " + server_->url()), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("title: first topic question\n"), std::string::npos) << recorded;
  // A newer entry for a conversation the server no longer has.
  support::writeFile(list, "chats:\n    -   server: " + server_->url() +
                               "\n        context-id: ctx-gone\n        updated: 2099-01-01T00:00:00Z\n"
                               "        title: gone conversation\n" +
                               recorded.substr(std::string("chats:\n").size()));

  tmux_ = std::make_unique<support::TmuxSession>("resume2");
  startChat("--resume");
  ASSERT_TRUE(tmux_->waitForText("Resume a conversation")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("gone conversation"), std::string::npos) << tmux_->last();
  EXPECT_NE(tmux_->last().find("first topic question"), std::string::npos) << tmux_->last();
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitForText("Removed from the list")) << tmux_->last();
  EXPECT_EQ(tmux_->last().find("gone conversation"), std::string::npos) << tmux_->last();
  EXPECT_EQ(support::readFile(list), recorded);

  tmux_->type("TOPIC");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitForText("Things to try")) << tmux_->last();
  EXPECT_NE(tmux_->last().find("first topic question"), std::string::npos) << tmux_->last();
  const auto idAt = recorded.find("context-id: ");
  ASSERT_NE(idAt, std::string::npos);
  const std::string id = recorded.substr(idAt + 12, recorded.find('\n', idAt) - idAt - 12);
  EXPECT_NE(tmux_->last().find("context: " + id.substr(0, 8)), std::string::npos) << tmux_->last();
  const std::size_t before = server_->requests().size();
  exchange("follow up");
  ASSERT_GT(server_->requests().size(), before);
  EXPECT_NE(server_->requests().back().body.find("\"contextId\":\"" + id + "\""), std::string::npos)
      << server_->requests().back().body;
}

TEST_F(ChatExtrasE2E, ResumeRefusesContextAndContinue) {
  for (const auto& extra : {std::vector<std::string>{"--context", "abc"}, std::vector<std::string>{"--continue"}}) {
    std::vector<std::string> args{"chat", "--resume"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = e2e::runBinary(args, plainRun());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot use --resume with --context or --continue"), std::string::npos) << r.err;
  }
}

}  // namespace
