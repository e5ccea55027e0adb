/*
 * Checks /copy and /export both piece by piece and through the update loop. A sample transcript
 * mixes real replies with a chart, a notice, a local /help answer and an empty reply, so the tests
 * can confirm which messages the commands count. Time-dependent output is pinned by a fixture that
 * sets TZ and a fixed instant. File writing runs in a temporary directory and checks contents,
 * mode 0600, replacement rules and that no stray files are left. The slash-command tests drive
 * readyModel and submit through update, which shows how commands are matched and how notices sit
 * beside a streaming reply.
 */
#include "chat/transfer.h"

#include "chat/screen.h"
#include "chat/submit.h"
#include "chat/update.h"
#include "support/files.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace chat {
namespace {

namespace fs = std::filesystem;

// Appended to a reply so that the tests show replySource dropping everything from the marker on.
const std::string kChart = std::string(kChartMarker) + "⣿⣿ chart ⣿⣿\n";

// One of the chat's own answers (/help, /tunnel).
ChatMessage localAnswer(std::string text) {
  // A message with local set fails inConversation, so /copy and /export skip it even though its
  // role is "assistant".
  ChatMessage msg{"assistant", std::move(text)};
  msg.local = true;
  return msg;
}

// A transcript with everything /copy and /export must tell apart: two replies (the first
// with a chart), a notice, the chat's own /help answer and an empty reply.
std::vector<ChatMessage> sampleTranscript() {
  // Only two of the assistant messages count as replies: the local answer fails inConversation,
  // and the final empty reply has no text.
  return {
      {"user", "first question"},
      {"assistant", "First **answer**." + kChart},
      {std::string(kNoticeRole), "Copied the last reply (18 characters)."},
      {"user", "/help"},
      localAnswer("Commands: ..."),
      {"user", "second question"},
      {"assistant", "Here:\n\n```sh\nls -l\n```\n\nand\n\n~~~\nfirst\n~~~\n\n````md\n```\ninner\n```\n````\n"},
      {"user", "third"},
      {"assistant", ""},
  };
}

TEST(Copy, PicksTheReplySourceOrACodeBlock) {
  struct Case {
    std::string_view args;
    std::string text, what, error;
  };
  // "code" takes the last block of the last reply. That is the "````md" block, whose inner "```"
  // lines are shorter than its fence and stay content. "2" loses the chart, while "0" and "two"
  // get the usage text.
  const Case cases[] = {
      {"", "Here:\n\n```sh\nls -l\n```\n\nand\n\n~~~\nfirst\n~~~\n\n````md\n```\ninner\n```\n````\n", "the last reply",
       ""},
      {"1", "Here:\n\n```sh\nls -l\n```\n\nand\n\n~~~\nfirst\n~~~\n\n````md\n```\ninner\n```\n````\n", "the last reply",
       ""},
      {"2", "First **answer**.", "the 2nd last reply", ""},
      {"3", "", "", "Nothing to copy: there are only 2 replies, not 3."},
      {"code", "```\ninner\n```\n", "the last code block", ""},
      {"CODE", "```\ninner\n```\n", "the last code block", ""},
      {"0", "", "", "Usage: /copy, /copy N (the N-th last reply) or /copy code (the last code block)."},
      {"two", "", "", "Usage: /copy, /copy N (the N-th last reply) or /copy code (the last code block)."},
  };
  const auto transcript = sampleTranscript();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CopyPick got = pickForCopy(transcript, c.args);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.what, c.what);
    EXPECT_EQ(got.error, c.error);
  }
  // Each of these hits one error: an empty reply is not a reply, a reply with no fence has no
  // block, and a local answer is not counted at all.
  EXPECT_EQ(pickForCopy({{"user", "hi"}, {"assistant", ""}}, "").error, "Nothing to copy: there is no reply yet.");
  EXPECT_EQ(pickForCopy({{"assistant", "plain"}}, "code").error, "Nothing to copy: the last reply has no code block.");
  EXPECT_EQ(pickForCopy({localAnswer("Commands")}, "").error, "Nothing to copy: there is no reply yet.");
}

TEST(Copy, LastCodeBlock) {
  struct Case {
    std::string_view name, markdown;
    std::optional<std::string> want;
  };
  // In the indented case, the fence's 2 spaces of indent come off each line, so "    b" keeps 2 of
  // its 4 spaces. An empty closed block is "", not nullopt.
  const Case cases[] = {
      {"none", "text `inline` only", std::nullopt},
      {"backticks with info", "a\n```python\nprint(1)\n```\nb", "print(1)\n"},
      {"the last of two", "```\none\n```\n~~~\ntwo\n~~~\n", "two\n"},
      {"longer closing fence", "```\nx\n`````\n", "x\n"},
      {"shorter fence inside stays content", "````\n```\n````\n", "```\n"},
      {"unclosed runs to the end", "```\nopen\nstill", "open\nstill\n"},
      {"indented fence loses its indentation", "  ```\n  a\n    b\n  ```", "a\n  b\n"},
      {"empty block", "```\n```", ""},
      {"backtick in the info string is no fence", "``` a`b\nx\n", std::nullopt},
      {"CRLF lines", "```\r\nwin\r\n```\r\n", "win\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastCodeBlock(c.markdown), c.want);
  }
}

TEST(Copy, GroupsDigits) {
  EXPECT_EQ(groupedNumber(0), "0");
  EXPECT_EQ(groupedNumber(999), "999");
  EXPECT_EQ(groupedNumber(1234), "1,234");
  EXPECT_EQ(groupedNumber(1234567), "1,234,567");
}

class Export : public ::testing::Test {
 protected:
  // Pins the local zone so that the times produced by localtime_r and strftime match the expected
  // strings.
  support::ScopedEnv env_{"TZ", "UTC"};
  // 2026-01-02T03:04:05Z
  std::chrono::system_clock::time_point at_ = std::chrono::system_clock::from_time_t(1767323045);
};

TEST_F(Export, ConversationAsMarkdown) {
  // In the output, the chart is gone from the first answer and the user's "/help" line stays. The
  // notice, the local answer and the empty last reply leave nothing.
  EXPECT_EQ(exportMarkdown(sampleTranscript(), "0123456789abcdef", "prod", "https://tesmiro.example", at_),
            "# Tesmiro Assistant conversation\n"
            "\n"
            "- Conversation: 0123456789abcdef\n"
            "- Instance: prod (https://tesmiro.example)\n"
            "- Exported: 2026-01-02T03:04:05+00:00\n"
            "\n## You\n\nfirst question\n"
            "\n## Assistant\n\nFirst **answer**.\n"
            "\n## You\n\n/help\n"
            "\n## You\n\nsecond question\n"
            "\n## Assistant\n\nHere:\n\n```sh\nls -l\n```\n\nand\n\n~~~\nfirst\n~~~\n\n````md\n```\ninner\n```\n````\n"
            "\n## You\n\nthird\n");
  // With no instance name, the URL alone makes the instance line, and an empty id reads "new".
  EXPECT_EQ(exportMarkdown({{"user", "x"}}, "", "", "http://127.0.0.1:1", at_),
            "# Tesmiro Assistant conversation\n\n- Conversation: new\n- Instance: http://127.0.0.1:1\n"
            "- Exported: 2026-01-02T03:04:05+00:00\n\n## You\n\nx\n");
}

TEST_F(Export, DefaultFileName) {
  EXPECT_EQ(defaultExportName("", at_), "tesmiro-chat-new-20260102-030405.md");
  EXPECT_EQ(defaultExportName("0123456789abcdef", at_), "tesmiro-chat-01234567-20260102-030405.md");
  EXPECT_EQ(defaultExportName("../x", at_), "tesmiro-chat-___x-20260102-030405.md");
}

// Returns permission bits only. If stat fails, the zeroed struct gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Checking the mode again after a replacement shows that the new file, not the old one, now holds
// the name.
TEST_F(Export, WritesPrivatelyAndReplacesOnlyWhenTold) {
  support::TempDir dir;
  const fs::path file = dir.path() / "chat.md";
  auto written = writeExport(file, "one", Overwrite::no);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, file);
  EXPECT_EQ(support::readFile(file), "one");
  EXPECT_EQ(modeOf(file), 0600u);

  auto again = writeExport(file, "two", Overwrite::no);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, file.string() + " already exists");
  EXPECT_EQ(support::readFile(file), "one");

  // Named explicitly: replaced, and private even when the old file was not.
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(writeExport(file, "three", Overwrite::yes));
  EXPECT_EQ(support::readFile(file), "three");
  EXPECT_EQ(modeOf(file), 0600u);

  // A directory is refused before any temporary file is made.
  auto toDir = writeExport(dir.path(), "x", Overwrite::yes);
  ASSERT_FALSE(toDir);
  EXPECT_EQ(toDir.error().message, dir.path().string() + " is a directory");
  auto noDir = writeExport(dir.path() / "missing" / "x.md", "x", Overwrite::no);
  ASSERT_FALSE(noDir);
  EXPECT_NE(noDir.error().message.find("no such file or directory"), std::string::npos) << noDir.error().message;
  // Nothing but the one file was left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(Export, HomeExpands) {
  env_.set("HOME", "/home/someone");
  // "~" becomes HOME with a trailing separator, since joining an empty path appends one.
  EXPECT_EQ(expandHome("~"), fs::path("/home/someone/"));
  EXPECT_EQ(expandHome("~/notes/a.md"), fs::path("/home/someone/notes/a.md"));
  EXPECT_EQ(expandHome("~other/a.md"), fs::path("~other/a.md"));
  EXPECT_EQ(expandHome("rel/a.md"), fs::path("rel/a.md"));
}

// Through the update loop: the commands are matched like the others, answer with notices,
// and a notice never takes a streaming reply's text.
TuiModel readyModel() {
  TuiModel m = initialModel(nullptr, "", "inst", "https://example.test", 300, {}, {}, std::nullopt);
  update(m, tui::WindowSizeMsg{100, 30});
  return m;
}

// Sets the input line and sends Enter through update, as a user typing would.
void submit(TuiModel& m, const std::string& text) {
  m.input.setValue(text);
  update(m, term::keyFromName("enter"));
}

TEST(SlashCommands, CopyAndExportMatchTheirWordOnly) {
  support::TempDir dir;
  TuiModel m = readyModel();
  m.messages = {{"user", "q"}, {"assistant", "answer"}};
  // The command word matches in any case. With one reply, asking for the 5th adds a notice and
  // clears the input.
  submit(m, "/COPY 5");
  ASSERT_EQ(m.messages.size(), 3u);
  EXPECT_EQ(m.messages.back(),
            (ChatMessage{std::string(kNoticeRole), "Nothing to copy: there is only 1 reply, not 5."}));
  EXPECT_EQ(m.input.value(), "");

  // Arguments as typed: the file name keeps its case.
  const fs::path file = dir.path() / "Chat Log.MD";
  // The outer spaces are trimmed, but the path keeps its case and its inner space.
  submit(m, "  /Export " + file.string() + "  ");
  EXPECT_EQ(m.messages.back().content, "Exported the conversation to " + file.string());
  EXPECT_NE(support::readFile(file).find("## Assistant\n\nanswer\n"), std::string::npos);

  // Not the command word: a message for the assistant.
  submit(m, "/copycat");
  EXPECT_EQ(m.messages.at(m.messages.size() - 2), (ChatMessage{"user", "/copycat"}));
}

TEST(SlashCommands, HelpListsTheNewCommandsAfterTheSpecifiedText) {
  TuiModel m = readyModel();
  submit(m, "/help");
  ASSERT_EQ(m.messages.size(), 1u);
  EXPECT_TRUE(m.messages[0].local);
  EXPECT_EQ(m.messages[0].content, std::string(kHelpText) + std::string(kMoreHelpText));
  for (const char* word : {"/copy", "/copy N", "/copy code", "/export [FILE]", "Ctrl+G"})
    EXPECT_NE(std::string(kMoreHelpText).find(word), std::string::npos) << word;
}

TEST(Notices, NeverReceiveTheStreamingReply) {
  // The clipboard notice arrives between the start of the stream and its first chunk. The reply
  // must still get all of its text, and the notice stays after it.
  TuiModel m = readyModel();
  submit(m, "hello");
  const int g = m.streamGeneration;
  update(m, StreamStartMsg{g});
  update(m, ClipboardDoneMsg{"", "Copied the last reply (3 characters)."});
  update(m, TextChunkMsg{"Hi", g});
  assistant::StreamResult r;
  r.completed = true;
  r.response = "Hi there";
  update(m, StreamCompleteMsg{r, g});
  ASSERT_EQ(m.messages.size(), 3u);
  EXPECT_EQ(m.messages[1], (ChatMessage{"assistant", "Hi there"}));
  EXPECT_EQ(m.messages[2], (ChatMessage{std::string(kNoticeRole), "Copied the last reply (3 characters)."}));
}

TEST(Notices, ClipboardEscapeIsWrittenToTheTerminal) {
  TuiModel m = readyModel();
  // A non-empty escape becomes a write command that carries exactly those bytes. An empty one
  // means no command.
  tui::Cmd cmd = update(m, ClipboardDoneMsg{"\x1b]52;c;aGk=\a", "Copied."});
  ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::write);
  EXPECT_EQ(cmd.bytes(), "\x1b]52;c;aGk=\a");
  EXPECT_EQ(update(m, ClipboardDoneMsg{"", "Copied."}).kind(), tui::Cmd::Kind::none);
}

}  // namespace
}  // namespace chat
