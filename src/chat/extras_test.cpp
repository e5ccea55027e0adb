// The editor, notifications and the resume list as the update loop sees them.
#include "chat/compose.h"
#include "chat/notify.h"
#include "chat/resume.h"
#include "chat/screen.h"
#include "chat/transfer.h"
#include "chat/update.h"
#include "chat/view.h"
#include "style/width.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

using namespace std::chrono_literals;

// Builds a key message from its name, so the tests can write keys as "ctrl+g" or "enter".
tui::KeyMsg key(std::string_view name) { return term::keyFromName(name); }

// Each test starts from a fresh model sized 100 by 30, so view has room to draw.
TuiModel readyModel() {
  TuiModel m = initialModel(nullptr, "", "inst", "https://example.test", 300, {}, {}, std::nullopt);
  update(m, tui::WindowSizeMsg{100, 30});
  return m;
}

// Ctrl+G hands the terminal to the editor when idle or streaming, never while search or an
// approval has the keys.
TEST(Compose, CtrlGOpensTheEditorOutsideSearchAndApprovals) {
  TuiModel m = readyModel();
  m.input.setValue("draft");
  // The first Ctrl+G returns an exec command and sets composing; a second one while composing
  // returns no command.
  tui::Cmd cmd = update(m, key("ctrl+g"));
  EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::exec);
  EXPECT_TRUE(m.composing);
  EXPECT_EQ(update(m, key("ctrl+g")).kind(), tui::Cmd::Kind::none) << "one editor at a time";
  // A failed editor result clears composing, so a later Ctrl+G can open the editor again.
  update(m, EditorDoneMsg{false, "", "The editor (false) exited with status 1. The input is unchanged."});
  EXPECT_FALSE(m.composing);

  // A history with room for 10 entries and no file gives Ctrl+R an entry to search.
  m.history.emplace(10, "");
  m.history->add("older");
  update(m, key("ctrl+r"));
  ASSERT_TRUE(m.searchActive);
  // While search is active, Ctrl+G only ends the search; it returns no command and does not start
  // composing.
  EXPECT_EQ(update(m, key("ctrl+g")).kind(), tui::Cmd::Kind::none);
  EXPECT_FALSE(m.searchActive) << "Ctrl+G cancels the search";
  EXPECT_FALSE(m.composing);

  // A single pending approval is enough to keep Ctrl+G from opening the editor.
  m.pendingApprovals.push_back(assistant::ApprovalRequest{});
  EXPECT_EQ(update(m, key("ctrl+g")).kind(), tui::Cmd::Kind::none);
  EXPECT_FALSE(m.composing);
}

TEST(Compose, TheEditedTextBecomesTheInputUnsent) {
  TuiModel m = readyModel();
  m.input.setValue("draft");
  update(m, key("ctrl+g"));
  // An ok result replaces the input with the text but sends nothing, so no messages appear; its
  // two lines make the input box two rows high.
  update(m, EditorDoneMsg{true, "line one\nline two", ""});
  EXPECT_EQ(m.input.value(), "line one\nline two");
  EXPECT_TRUE(m.messages.empty());
  EXPECT_EQ(m.input.height(), 2) << "the input box grows with the text";

  update(m, key("ctrl+g"));
  // A failed editor keeps the earlier text and adds exactly one message, with the notice role.
  update(m, EditorDoneMsg{false, "", "The editor (vi) exited with status 1. The input is unchanged."});
  EXPECT_EQ(m.input.value(), "line one\nline two");
  ASSERT_EQ(m.messages.size(), 1u);
  EXPECT_EQ(m.messages[0].role, kNoticeRole);
}

TEST(Notify, AwayByFocusOrAfterFiveSecondsWithoutAKey) {
  TuiModel m = readyModel();
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    Focus focus;
    std::chrono::seconds sinceKey;
    bool away;
  };
  // With unknown focus only time decides: 1s since the last key is not away, 5s is away. A known
  // focus outweighs time: focused is never away even after 60s, and unfocused is away even at 0s.
  const Case cases[] = {
      {Focus::unknown, 1s, false},  {Focus::unknown, 5s, true},    {Focus::focused, 60s, false},
      {Focus::unfocused, 0s, true}, {Focus::unfocused, 60s, true},
  };
  for (const Case& c : cases) {
    m.focus = c.focus;
    m.lastKeyAt = now - c.sinceKey;
    // The failure message prints the focus as an integer plus the seconds, so a failing case can
    // be told apart.
    EXPECT_EQ(userAway(m, now), c.away) << static_cast<int>(c.focus) << " " << c.sinceKey.count();
  }
}

// A run command somewhere in `cmd`.
bool hasRun(const tui::Cmd& cmd) {
  // Recurses into batch children, so a run nested at any depth of batches counts; commands of
  // other kinds are not looked into.
  if (cmd.kind() == tui::Cmd::Kind::run) return true;
  for (const tui::Cmd& c : cmd.kind() == tui::Cmd::Kind::batch ? cmd.children() : std::vector<tui::Cmd>{})
    if (hasRun(c)) return true;
  return false;
}

TEST(Notify, ReplyAndApprovalNotifyOnlyWhenAwayAndSwitchedOn) {
  TuiModel m = readyModel();
  m.notify = true;
  // Focus is reported, so the user counts as present whatever the key time is.
  update(m, tui::FocusMsg{true});
  EXPECT_EQ(m.focus, Focus::focused);
  m.input.setValue("q");
  update(m, key("enter"));
  // The generation is read after Enter started the stream, so the stream messages below carry the
  // current one.
  int g = m.streamGeneration;
  update(m, StreamStartMsg{g});
  assistant::ApprovalRequest request;
  request.toolName = "terminal";
  // An approval request while focused returns no run command, so no notification goes out.
  EXPECT_FALSE(hasRun(update(m, ApprovalRequestMsg{request, g})));
  update(m, tui::FocusMsg{false});
  // Now unfocused, but the request from before is still pending, so there is still no
  // notification. Only after the list is cleared does the next request give a run.
  EXPECT_FALSE(hasRun(update(m, ApprovalRequestMsg{request, g}))) << "one notification while approvals wait";
  m.pendingApprovals.clear();
  EXPECT_TRUE(hasRun(update(m, ApprovalRequestMsg{request, g})));

  assistant::StreamResult done;
  done.completed = true;
  done.response = "ok";
  m.pendingApprovals.clear();
  // A completed reply while away, with notify on, also returns a run.
  EXPECT_TRUE(hasRun(update(m, StreamCompleteMsg{done, g})));

  // With notify switched off, even a completed reply while unfocused returns no run.
  m.notify = false;
  m.input.setValue("again");
  update(m, key("enter"));
  g = m.streamGeneration;
  update(m, StreamStartMsg{g});
  EXPECT_FALSE(hasRun(update(m, StreamCompleteMsg{done, g})));

  // A NotificationMsg comes back as a write command carrying its bytes unchanged, here the
  // terminal bell.
  tui::Cmd bell = update(m, NotificationMsg{"\a"});
  ASSERT_EQ(bell.kind(), tui::Cmd::Kind::write);
  EXPECT_EQ(bell.bytes(), "\a");
}

// Titles are chosen so that "web" matches the first and third chats only, one of them spelled
// "Web".
std::vector<config::ChatEntry> threeChats() {
  return {
      {"inst", "", "ctx-aaaa-1111", "2026-01-03T10:00:00Z", "Why is web-1 slow?"},
      {"inst", "", "ctx-bbbb-2222", "2026-01-02T10:00:00Z", "Disk usage on db"},
      {"inst", "", "ctx-cccc-3333", "2026-01-01T10:00:00Z", "Web errors yesterday"},
  };
}

std::vector<std::string> visibleIDs(const TuiModel& m) {
  std::vector<std::string> out;
  // Context IDs of the entries the picker shows after filtering, in the order shown.
  for (const ResumeChoice* c : visibleChoices(m.picker)) out.push_back(c->contextID);
  return out;
}

void type(TuiModel& m, std::string_view text) {
  // Sends each byte as its own key, named by that single character.
  for (char c : text) update(m, key(std::string(1, c)));
}

TEST(Resume, TypingFiltersAndArrowsChoose) {
  TuiModel m = readyModel();
  openResumePicker(m, threeChats());
  ASSERT_TRUE(m.picker.active);
  // The upper-case query still finds "web-1" and "Web", so the picker's filter ignored case here.
  type(m, "WEB");
  EXPECT_EQ(visibleIDs(m), (std::vector<std::string>{"ctx-aaaa-1111", "ctx-cccc-3333"}));
  EXPECT_EQ(m.input.value(), "") << "the input never sees the keys";
  // Two Downs over two visible entries leave selected at 1, so selection stops at the last entry
  // and does not wrap to 0.
  update(m, key("down"));
  update(m, key("down"));
  EXPECT_EQ(m.picker.selected, 1);
  // Three backspaces erase "WEB", and all three chats show again.
  update(m, key("backspace"));
  update(m, key("backspace"));
  update(m, key("backspace"));
  EXPECT_EQ(visibleIDs(m).size(), 3u);
  type(m, "bbbb");
  EXPECT_EQ(visibleIDs(m), (std::vector<std::string>{"ctx-bbbb-2222"}));
  // The drawn screen holds only the filtered chat's title.
  const std::string screen = style::stripAnsi(view(m));
  EXPECT_NE(screen.find("Disk usage on db"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Why is web-1 slow?"), std::string::npos) << screen;

  // Enter returns a run command to look up the chat and sets opening; Esc during the lookup is
  // ignored and the picker stays open.
  EXPECT_EQ(update(m, key("enter")).kind(), tui::Cmd::Kind::run);
  EXPECT_TRUE(m.picker.opening);
  update(m, key("esc"));
  EXPECT_TRUE(m.picker.active) << "keys wait while the conversation is looked up";
}

TEST(Resume, AGoneConversationLeavesTheListOpenWithoutIt) {
  TuiModel m = readyModel();
  openResumePicker(m, threeChats());
  update(m, key("enter"));
  // The third field is set, and the chat is dropped from the list with a notice beginning "Removed
  // from the list".
  ResumeOpenedMsg gone{
      "ctx-aaaa-1111", false, true, "failed to validate context: chat not found: ctx-aaaa-1111", {}, ""};
  update(m, gone);
  ASSERT_TRUE(m.picker.active);
  EXPECT_EQ(visibleIDs(m), (std::vector<std::string>{"ctx-bbbb-2222", "ctx-cccc-3333"}));
  EXPECT_TRUE(m.picker.notice.starts_with("Removed from the list")) << m.picker.notice;

  // An unreachable server is not a reason to forget the conversation.
  update(m, key("enter"));
  // The same failure with the third field false keeps both remaining chats listed.
  update(m, ResumeOpenedMsg{"ctx-bbbb-2222", false, false, "connection refused", {}, ""});
  EXPECT_EQ(visibleIDs(m).size(), 2u);

  update(m, key("enter"));
  // A successful open closes the picker, adopts the context ID, and loads both messages, so the
  // reply is drawn.
  update(m,
         ResumeOpenedMsg{"ctx-bbbb-2222", true, false, "", {{"user", "Disk usage on db"}, {"assistant", "Fine."}}, ""});
  EXPECT_FALSE(m.picker.active);
  EXPECT_EQ(m.contextID, "ctx-bbbb-2222");
  ASSERT_EQ(m.messages.size(), 2u);
  EXPECT_NE(style::stripAnsi(view(m)).find("Fine."), std::string::npos);
}

TEST(Resume, EscStartsANewConversation) {
  TuiModel m = readyModel();
  openResumePicker(m, threeChats());
  // Esc without choosing closes the picker with no context ID, so the empty input's placeholder
  // shows.
  update(m, key("esc"));
  EXPECT_FALSE(m.picker.active);
  EXPECT_EQ(m.contextID, "");
  EXPECT_NE(style::stripAnsi(view(m)).find("Type your message..."), std::string::npos);
}

TEST(Resume, TitleIsTheFirstLineOfTheFirstUserMessage) {
  // Assistant messages are skipped; the first user message is trimmed of leading spaces and cut at
  // its first line feed. With no user message the title is empty.
  EXPECT_EQ(conversationTitle({{"assistant", "hello"}, {"user", "  first line\nsecond"}, {"user", "later"}}),
            "first line");
  EXPECT_EQ(conversationTitle({{"assistant", "hello"}}), "");
}

}  // namespace
}  // namespace chat
