#include "chat/update.h"

#include "chart/chart.h"
#include "chat/screen.h"
#include "chat/submit.h"
#include "chat/view.h"
#include "style/width.h"
#include "style/wrap.h"
#include "tui/widgets/spinner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace chat {
namespace {

tui::KeyMsg key(std::string_view name) { return term::keyFromName(name); }

TuiModel readyModel(std::optional<History> history = std::nullopt) {
  TuiModel m = initialModel(nullptr, "", "inst", "https://example.test", 300, {}, {}, std::move(history));
  update(m, tui::WindowSizeMsg{100, 30});
  return m;
}

// Types `text` and presses Enter; returns the generation of the exchange it started.
int submit(TuiModel& m, const std::string& text) {
  m.input.setValue(text);
  update(m, key("enter"));
  return m.streamGeneration;
}

// Submits and lets the exchange start.
int startStreaming(TuiModel& m, const std::string& text) {
  int g = submit(m, text);
  update(m, StreamStartMsg{g});
  return g;
}

std::vector<std::string> contents(const TuiModel& m) {
  std::vector<std::string> out;
  for (const auto& msg : m.messages) out.push_back(std::string(msg.role.name()) + ":" + msg.content);
  return out;
}

// The spinner tick messages a command would deliver.
std::vector<tui::Msg> spinnerTicks(const tui::Cmd& cmd) {
  std::vector<tui::Msg> out;
  if (cmd.kind() == tui::Cmd::Kind::tick) {
    tui::Msg msg = cmd.tickFn()(std::chrono::steady_clock::now());
    if (msg.is<tui::widgets::SpinnerTickMsg>()) out.push_back(std::move(msg));
  } else if (cmd.kind() == tui::Cmd::Kind::batch) {
    for (const tui::Cmd& c : cmd.children())
      for (auto& m : spinnerTicks(c)) out.push_back(std::move(m));
  }
  return out;
}

assistant::StreamResult completed(std::string response, std::string contextID = "ctx-1") {
  assistant::StreamResult r;
  r.completed = true;
  r.response = std::move(response);
  r.contextID = std::move(contextID);
  return r;
}

// A further chunk of the text shown last continues it without a blank line.
TEST(ChatUpdate, AppendedChunkJoinsTheLastText) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "hi");
  update(m, TextChunkMsg{"Hel", g, true});  // nothing to continue yet
  update(m, TextChunkMsg{"lo ", g, true});
  update(m, TextChunkMsg{"world", g, true});
  update(m, TextChunkMsg{"Next", g});
  EXPECT_EQ(contents(m), (std::vector<std::string>{"user:hi", "assistant:Hello world\n\nNext"}));
}

TEST(ChatUpdate, GenerationRuleDropsStaleMessagesAndStopsStaleStreams) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "hi");
  ASSERT_TRUE(m.streaming);
  EXPECT_EQ(m.status, "working");

  update(m, TextChunkMsg{"A", g});
  update(m, TextChunkMsg{"stale", g - 1});
  update(m, TextChunkMsg{"B", g});
  EXPECT_EQ(contents(m), (std::vector<std::string>{"user:hi", "assistant:A\n\nB"}));

  // Ctrl+C cancels: later chunks of that exchange change nothing; its stop function, when
  // it arrives late, is called at once.
  update(m, key("ctrl+c"));
  EXPECT_FALSE(m.streaming);
  EXPECT_EQ(m.streamGeneration, g + 1);
  update(m, TextChunkMsg{"late", g});
  update(m, StreamCompleteMsg{completed("A\nB\nlate"), g});
  EXPECT_EQ(contents(m), (std::vector<std::string>{"user:hi", "assistant:A\n\nB"}));
  EXPECT_TRUE(m.contextID.empty());
  int stopped = 0;
  update(m, StreamCancelFuncMsg{[&] { ++stopped; }, g});
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(m.effects.cancelStream);

  // A current stop function is kept, and called by Esc.
  int g2 = startStreaming(m, "again");
  update(m, StreamCancelFuncMsg{[&] { ++stopped; }, g2});
  EXPECT_EQ(stopped, 1);
  update(m, key("esc"));
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(m.messages.back().content, "(canceled)");
}

TEST(ChatUpdate, EndingAReply) {
  struct Case {
    std::string name;
    assistant::StreamResult result;
    std::string want;
    bool queueSent;
  };
  assistant::StreamResult failed, timedOut, canceled, none;
  failed.failed = true;
  failed.errorMessage = "boom";
  timedOut.timedOut = true;
  canceled.canceled = true;
  const Case cases[] = {
      {"completed replaces the chunks", completed("A\nB"), "A\nB", true},
      {"completed without text keeps the chunks", completed(""), "A\n\nB", true},
      {"failed", failed, "Error: boom", false},
      {"timed out replaces partial text", timedOut, "Request timed out. The task may still be processing.", false},
      {"canceled keeps partial text", canceled, "A\n\nB", false},
      {"no outcome", none, "A\n\nB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiModel m = readyModel();
    int g = startStreaming(m, "hi");
    update(m, TextChunkMsg{"A", g});
    update(m, TextChunkMsg{"B", g});
    m.input.setValue("first");
    update(m, key("enter"));
    m.input.setValue("second");
    update(m, key("enter"));
    ASSERT_EQ(m.messageQueue.size(), 2u);
    update(m, StreamCompleteMsg{c.result, g});
    EXPECT_EQ(m.messages[1].content, c.want);
    if (c.queueSent) {
      // The queue goes out at once as one exchange: two user messages, one reply entry.
      EXPECT_EQ(m.streamGeneration, g + 1);
      EXPECT_TRUE(m.streaming);
      EXPECT_EQ(m.status, "completed");
      EXPECT_EQ(m.contextID, "ctx-1");
      ASSERT_EQ(m.messages.size(), 5u);
      EXPECT_EQ(m.messages[2].content, "first");
      EXPECT_EQ(m.messages[3].content, "second");
      EXPECT_EQ(m.messages[4].role, "assistant");
    } else {
      EXPECT_EQ(m.streamGeneration, g);
      EXPECT_FALSE(m.streaming);
      EXPECT_EQ(m.messages.size(), 2u);
    }
    EXPECT_TRUE(m.messageQueue.empty());
  }
}

TEST(ChatUpdate, ChartsGoBehindOneMarker) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "chart please");
  chart::ChartData data{"timeseries", "CPU", {{"a", {}, {{1000, 1}, {2000, 2}}}}, std::nullopt};
  update(m, ChartDataMsg{data, g});
  update(m, ChartDataMsg{data, g});
  update(m, ChartDataMsg{data, g - 1});
  update(m, StreamCompleteMsg{completed("Here"), g});
  const std::string& content = m.messages[1].content;
  ASSERT_TRUE(content.starts_with(std::string("Here") + std::string(kChartMarker))) << content;
  std::string charts = content.substr(4 + kChartMarker.size());
  EXPECT_EQ(charts.find(kChartMarker), std::string::npos);
  const std::string one = chart::renderChart(data, 92, 12);
  EXPECT_EQ(charts, one + one);
  EXPECT_TRUE(m.pendingCharts.empty());
}

// Charts are drawn for the terminal width, and wait while the reply entry is gone.
TEST(ChatUpdate, AttachedChartsFollowTheTerminalWidth) {
  chart::ChartData data{"timeseries", "CPU", {{"a", {}, {{1000, 1}, {2000, 2}}}}, std::nullopt};
  struct Case {
    int width;
    int want;  // columns of the chart block
  };
  for (const Case& c : {Case{40, 40}, Case{100, 92}, Case{30, 40}}) {
    SCOPED_TRACE(c.width);
    TuiModel m = readyModel();
    update(m, tui::WindowSizeMsg{c.width, 30});
    int g = startStreaming(m, "q");
    update(m, ChartDataMsg{data, g});
    update(m, ChartDataMsg{data, g});
    update(m, StreamCompleteMsg{completed("reply"), g});
    EXPECT_TRUE(m.pendingCharts.empty());
    const std::string one = chart::renderChart(data, c.want, 12);
    EXPECT_EQ(m.messages.back().content, "reply" + std::string(kChartMarker) + one + one);
  }
  // Not behind an assistant message: the charts stay pending.
  TuiModel m = readyModel();
  int g = startStreaming(m, "q");
  update(m, ChartDataMsg{data, g});
  m.replyIndex = -1;
  update(m, StreamCompleteMsg{completed("reply"), g});
  EXPECT_EQ(m.pendingCharts.size(), 1u);
  EXPECT_EQ(contents(m), (std::vector<std::string>{"user:q", "assistant:"}));
}

TEST(ChatUpdate, RepliesGoToTheirOwnEntry) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "hi");
  update(m, TextChunkMsg{"A", g});
  // A notice arrives while the reply streams.
  update(m, ChatMessage{"assistant", "notice"});
  update(m, TextChunkMsg{"B", g});
  update(m, StreamCompleteMsg{completed("A\nB"), g});
  EXPECT_EQ(contents(m), (std::vector<std::string>{"user:hi", "assistant:A\nB", "assistant:notice"}));
  // A NUL in reply text cannot forge the chart marker.
  int g2 = startStreaming(m, "more");
  update(m, TextChunkMsg{std::string("x\n\n\0CHART\0\ny", 13), g2});
  EXPECT_EQ(m.messages.back().content, "x\n\nCHART\ny");
}

TEST(ChatUpdate, StreamErrorStopsTheExchange) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "hi");
  int stopped = 0;
  update(m, StreamCancelFuncMsg{[&] { ++stopped; }, g});
  update(m, TextChunkMsg{"partial", g});
  update(m, StreamErrorMsg{{base::Errc::network, "connection reset"}, g});
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(m.streaming);
  EXPECT_EQ(m.errMsg, "connection reset");
  EXPECT_EQ(m.messages.back().content, "Error: connection reset");
  // The old exchange can no longer set the conversation after /new.
  submit(m, "/new");
  update(m, StreamCompleteMsg{completed("late", "ctx-old"), g});
  EXPECT_TRUE(m.contextID.empty());
  EXPECT_TRUE(m.messages.empty());
}

// A failed approval submission never takes the reply's text: the error follows it. While
// the reply streams, the exchange ends as with any failure; a finished reply stays finished.
TEST(ChatUpdate, ApprovalFailureFollowsTheReply) {
  const base::Error refused{base::Errc::network, "failed to submit approval: refused"};
  {
    SCOPED_TRACE("while streaming");
    TuiModel m = readyModel();
    int g = startStreaming(m, "hi");
    int stopped = 0;
    update(m, StreamCancelFuncMsg{[&] { ++stopped; }, g});
    update(m, TextChunkMsg{"partial", g});
    m.input.setValue("queued");
    update(m, key("enter"));
    update(m, ApprovalErrorMsg{refused, g});
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(m.streaming);
    EXPECT_EQ(m.status, "error");
    EXPECT_TRUE(m.messageQueue.empty());
    EXPECT_EQ(m.errMsg, refused.message);
    EXPECT_EQ(m.messages.back().content, "partial\n\nError: failed to submit approval: refused");
    update(m, TextChunkMsg{"late", g});
    EXPECT_EQ(m.messages.back().content, "partial\n\nError: failed to submit approval: refused");
  }
  {
    SCOPED_TRACE("before any text");
    TuiModel m = readyModel();
    int g = startStreaming(m, "hi");
    update(m, ApprovalErrorMsg{refused, g});
    EXPECT_EQ(m.messages.back().content, "Error: failed to submit approval: refused");
  }
  {
    SCOPED_TRACE("after the reply completed");
    TuiModel m = readyModel();
    int g = startStreaming(m, "hi");
    update(m, StreamCompleteMsg{completed("The whole reply."), g});
    ASSERT_FALSE(m.streaming);
    update(m, ApprovalErrorMsg{refused, g});
    EXPECT_EQ(contents(m), (std::vector<std::string>{
                               "user:hi", "assistant:The whole reply.\n\nError: failed to submit approval: refused"}));
    EXPECT_EQ(m.contextID, "ctx-1");
    EXPECT_EQ(m.streamGeneration, g);
    // Once the next exchange runs, the old failure is stale.
    int g2 = startStreaming(m, "next");
    update(m, TextChunkMsg{"new text", g2});
    update(m, ApprovalErrorMsg{refused, g});
    EXPECT_EQ(m.messages.back().content, "new text");
    EXPECT_TRUE(m.streaming);
  }
}

TEST(ChatUpdate, SteeringInterruptsAndKeepsOneSpinner) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "hi");
  update(m, TextChunkMsg{"partial", g});
  update(m, ApprovalRequestMsg{{.id = "a1", .toolName = "t"}, g});
  update(m, ApprovalRequestMsg{{.id = "a2", .toolName = "t"}, g});
  m.input.setValue("steer");
  // Approval mode still lets Alt+Enter steer.
  update(m, key("alt+enter"));
  int g2 = m.streamGeneration;
  EXPECT_EQ(g2, g + 1);
  EXPECT_TRUE(m.pendingApprovals.empty());
  EXPECT_EQ(contents(m),
            (std::vector<std::string>{"user:hi", "assistant:partial\n\n_(interrupted)_", "user:steer", "assistant:"}));
  tui::Cmd first = update(m, StreamStartMsg{g2});
  // Steer again before any text: just the marker.
  m.input.setValue("again");
  update(m, key("alt+enter"));
  EXPECT_EQ(m.messages[3].content, "_(interrupted)_");
  tui::Cmd second = update(m, StreamStartMsg{m.streamGeneration});

  // Each start asked for a tick, but only one chain keeps the spinner going.
  auto t1 = spinnerTicks(first), t2 = spinnerTicks(second);
  ASSERT_EQ(t1.size(), 1u);
  ASSERT_EQ(t2.size(), 1u);
  const std::string f0 = m.spinner.frame();
  tui::Cmd next = update(m, std::move(t1[0]));
  const std::string f1 = m.spinner.frame();
  EXPECT_NE(f1, f0);
  EXPECT_TRUE(spinnerTicks(update(m, std::move(t2[0]))).empty());
  EXPECT_EQ(m.spinner.frame(), f1);
  auto t3 = spinnerTicks(next);
  ASSERT_EQ(t3.size(), 1u);
  update(m, std::move(t3[0]));
  EXPECT_NE(m.spinner.frame(), f1);
  // Once the reply ends the chain stops.
  update(m, StreamCompleteMsg{completed("done"), m.streamGeneration});
  auto t4 = spinnerTicks(next);
  EXPECT_TRUE(spinnerTicks(update(m, std::move(t4[0]))).empty());
}

TEST(ChatUpdate, ApprovalKeys) {
  TuiModel m = readyModel();
  int g = startStreaming(m, "hi");
  update(m, TextChunkMsg{"reply", g});
  for (const char* id : {"a1", "a2", "a3"}) update(m, ApprovalRequestMsg{{.id = id, .toolName = id}, g});
  EXPECT_EQ(m.status, "approval");
  update(m, key("tab"));
  update(m, key("tab"));
  EXPECT_EQ(m.approvalIndex, 2);
  // Letters other than y, n and a do not reach the input; Ctrl+C neither cancels nor quits.
  update(m, key("x"));
  EXPECT_EQ(m.input.value(), "");
  tui::Cmd c = update(m, key("ctrl+c"));
  EXPECT_FALSE(c);
  EXPECT_TRUE(m.streaming);
  // Approving the third wraps the selection to the first.
  c = update(m, key("y"));
  EXPECT_TRUE(c);
  EXPECT_EQ(m.approvalIndex, 0);
  ASSERT_EQ(m.pendingApprovals.size(), 2u);
  update(m, key("shift+tab"));
  EXPECT_EQ(m.approvalIndex, 1);
  EXPECT_EQ(m.pendingApprovals[1].id, "a2");
  update(m, key("n"));
  EXPECT_EQ(m.status, "approval");
  update(m, key("N"));
  EXPECT_EQ(m.status, "denied");
  EXPECT_TRUE(m.pendingApprovals.empty());
  EXPECT_EQ(m.messages[1].content, "reply\n\nTool `a2` was denied by user.\n\nTool `a1` was denied by user.");

  for (const char* id : {"b1", "b2"}) update(m, ApprovalRequestMsg{{.id = id, .toolName = id}, g});
  c = update(m, key("a"));
  EXPECT_EQ(c.kind(), tui::Cmd::Kind::batch);
  EXPECT_EQ(c.children().size(), 2u);
  EXPECT_EQ(m.status, "approved");
  EXPECT_TRUE(m.pendingApprovals.empty());
}

// Approval prompts and queued messages take their rows from the transcript: the whole
// screen stays within the window, header first, the newest reply line and the whole of
// what is being approved in view; answering gives the rows back.
TEST(ChatUpdate, RowsBelowTheTranscriptKeepTheScreenInTheWindow) {
  for (auto [w, h] : {std::pair{100, 30}, std::pair{60, 20}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    TuiModel m = readyModel();
    update(m, tui::WindowSizeMsg{w, h});
    const int idleRows = m.viewport.height();
    int g = startStreaming(m, "clean up");
    std::string reply;
    for (int i = 1; i <= 40; ++i) reply += fmt::format("line {}\n\n", i);
    update(m, TextChunkMsg{reply + "newest line", g});
    const std::string command = "find /var/tmp -name '*.cache' -mtime +7 -delete && " + std::string(80, 'x') + " END";
    update(m, ApprovalRequestMsg{{.id = "a1", .toolName = "run_command", .description = command}, g});
    update(m, ApprovalRequestMsg{{.id = "a2", .toolName = "read_file", .description = "/etc/hosts"}, g});
    m.messageQueue = {"and then?"};
    update(m, tui::widgets::SpinnerTickMsg{});

    const std::string screen = style::stripAnsi(view(m));
    const auto lines = style::splitLines(screen);
    EXPECT_LE(static_cast<int>(lines.size()), h) << screen;
    EXPECT_TRUE(screen.starts_with(" Tesmiro Assistant")) << screen;
    EXPECT_NE(screen.find("newest line"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" END? [y]/[n]"), std::string::npos) << screen;
    // The terminal cuts what is wider than the window (the help line may be): the prompt fits.
    const auto prompt = std::find_if(lines.begin(), lines.end(), [](auto l) { return l.starts_with("▸ "); });
    ASSERT_NE(prompt, lines.end());
    for (auto line = prompt; line != lines.end() && !line->starts_with("  Approve"); ++line) {
      EXPECT_LE(style::displayWidth(*line), w) << *line;
    }

    update(m, key("a"));
    EXPECT_TRUE(m.pendingApprovals.empty());
    m.messageQueue.clear();
    update(m, StreamCompleteMsg{{.completed = true}, g});
    EXPECT_EQ(m.viewport.height(), idleRows);
  }
}

TEST(ChatUpdate, NormalKeys) {
  History h(10, "");
  h.add("older");
  h.add("newer");
  TuiModel m = readyModel(std::move(h));

  // Idle: Ctrl+C clears text, quits on blank input; Esc does nothing of its own.
  m.input.setValue("draft");
  EXPECT_FALSE(update(m, key("ctrl+c")).kind() == tui::Cmd::Kind::quit);
  EXPECT_EQ(m.input.value(), "");
  m.input.setValue("   ");
  EXPECT_EQ(update(m, key("ctrl+c")).kind(), tui::Cmd::Kind::quit);
  EXPECT_EQ(update(m, key("ctrl+d")).kind(), tui::Cmd::Kind::quit);

  // Up and Down walk the history from an empty input.
  m.input.setValue("");
  update(m, key("up"));
  EXPECT_EQ(m.input.value(), "newer");
  update(m, key("up"));
  EXPECT_EQ(m.input.value(), "older");
  update(m, key("down"));
  update(m, key("down"));
  EXPECT_EQ(m.input.value(), "");

  // While streaming, Up takes back the newest queued message; slash commands do not queue.
  int g = startStreaming(m, "hi");
  (void)g;
  for (const char* q : {"one", "two"}) {
    m.input.setValue(q);
    update(m, key("enter"));
  }
  m.input.setValue("/new");
  update(m, key("enter"));
  EXPECT_EQ(m.input.value(), "/new");
  EXPECT_EQ(m.messageQueue.size(), 2u);
  m.input.setValue("");
  update(m, key("up"));
  EXPECT_EQ(m.input.value(), "two");
  EXPECT_EQ(m.messageQueue, std::vector<std::string>{"one"});

  // Ctrl+R starts a search only with a history; approvals take precedence over search.
  m.input.setValue("");
  update(m, key("ctrl+r"));
  EXPECT_TRUE(m.searchActive);
  update(m, ApprovalRequestMsg{{.id = "x", .toolName = "t"}, m.streamGeneration});
  update(m, key("y"));
  EXPECT_TRUE(m.pendingApprovals.empty());
  EXPECT_EQ(m.searchQuery, "");

  TuiModel off = readyModel();
  update(off, key("ctrl+r"));
  EXPECT_FALSE(off.searchActive);
}

// A paste is text whatever it holds: words that name keys neither send, quit, cancel,
// recall, nor answer an approval.
TEST(ChatUpdate, PastedKeyNamesAreText) {
  auto pasted = [](std::string text) {
    term::Key k;
    k.code = term::KeyCode::paste;
    k.text = std::move(text);
    return tui::KeyMsg(k);
  };
  const std::vector<std::string> words = {"enter", "alt+enter", "up",     "down", "ctrl+d", "ctrl+c", "esc",
                                          "tab",   "shift+tab", "ctrl+r", "y",    "a",      "/quit"};
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    History h(10, "");
    h.add("older entry");

    // Normal mode, idle and while a reply streams: the word lands in the input.
    TuiModel idle = readyModel(h);
    tui::Cmd c = update(idle, pasted(word));
    EXPECT_NE(c.kind(), tui::Cmd::Kind::quit);
    EXPECT_EQ(idle.input.value(), word);
    EXPECT_EQ(idle.streamGeneration, 0);
    EXPECT_FALSE(idle.searchActive);
    EXPECT_TRUE(idle.messages.empty());

    TuiModel streaming = readyModel(h);
    int g = startStreaming(streaming, "hi");
    c = update(streaming, pasted(word));
    EXPECT_NE(c.kind(), tui::Cmd::Kind::quit);
    EXPECT_EQ(streaming.input.value(), word);
    EXPECT_TRUE(streaming.streaming);
    EXPECT_EQ(streaming.streamGeneration, g);
    EXPECT_TRUE(streaming.messageQueue.empty());

    // Search mode: the word is added to the query; the search stays open.
    TuiModel search = readyModel(h);
    search.input.setValue("draft");
    update(search, key("ctrl+r"));
    ASSERT_TRUE(search.searchActive);
    update(search, pasted(word));
    EXPECT_TRUE(search.searchActive);
    EXPECT_EQ(search.searchQuery, word);
    EXPECT_EQ(search.input.value(), "draft");

    // Approval mode: ignored like any other text.
    TuiModel approval = readyModel(h);
    g = startStreaming(approval, "hi");
    for (const char* id : {"a1", "a2"}) update(approval, ApprovalRequestMsg{{.id = id, .toolName = id}, g});
    c = update(approval, pasted(word));
    EXPECT_FALSE(c);
    EXPECT_EQ(approval.pendingApprovals.size(), 2u);
    EXPECT_EQ(approval.approvalIndex, 0);
    EXPECT_EQ(approval.input.value(), "");
    EXPECT_TRUE(approval.streaming);
    EXPECT_EQ(approval.streamGeneration, g);
  }
}

TEST(ChatUpdate, SlashCommands) {
  History h(10, "");
  TuiModel m = readyModel(std::move(h));
  submit(m, "  /HELP ");
  ASSERT_EQ(m.messages.size(), 1u);
  // The specified text first, the commands added on top after it.
  EXPECT_EQ(m.messages[0].content, std::string(kHelpText) + std::string(kMoreHelpText));
  EXPECT_EQ(m.streamGeneration, 0);
  submit(m, "/help me");
  EXPECT_EQ(m.messages[1].content, "/help me");
  EXPECT_EQ(m.streamGeneration, 1);
  update(m, StreamCompleteMsg{completed("ok", "ctx-5"), 1});
  EXPECT_EQ(m.contextID, "ctx-5");
  submit(m, "/clear");
  EXPECT_TRUE(m.messages.empty());
  EXPECT_TRUE(m.contextID.empty());
  // "/tunnels" is not a tunnel command: it goes to the assistant.
  submit(m, "/tunnels");
  EXPECT_EQ(m.messages.back().role, "assistant");
  EXPECT_EQ(m.messages[m.messages.size() - 2].content, "/tunnels");
  // While streaming, Enter does not take a slash command; Alt+Enter sends it as text.
  update(m, StreamStartMsg{m.streamGeneration});
  m.input.setValue("/new");
  update(m, key("enter"));
  EXPECT_EQ(m.input.value(), "/new");
  update(m, key("alt+enter"));
  EXPECT_EQ(m.input.value(), "");
  EXPECT_EQ(m.messages[m.messages.size() - 2].content, "/new");
  EXPECT_FALSE(m.messages.empty());
  m.input.setValue("/quit");
  EXPECT_EQ(update(m, key("enter")).kind(), tui::Cmd::Kind::none);
  update(m, StreamCompleteMsg{completed("ok"), m.streamGeneration});
  EXPECT_EQ(update(m, key("enter")).kind(), tui::Cmd::Kind::quit);
  EXPECT_EQ(m.history->entries().back(), "/quit");
}

TEST(ChatResume, KeepsVisibleUserAndAssistantText) {
  auto stored = [](std::string role, std::string text, std::optional<bool> hidden = std::nullopt) {
    assistant::ChatMessage m;
    m.role = std::move(role);
    m.content.push_back({"text", std::move(text)});
    m.hidden = hidden;
    return m;
  };
  const std::vector<assistant::ChatMessage> all = {
      stored("user", "Q\n<context><time_iso_utc>x</time_iso_utc></context>"),
      stored("assistant", "A"),
      stored("system", "prompt"),
      stored("assistant", "secret", true),
      stored("assistant", "shown", false),
      stored("user", "<context>only</context>"),
      stored("tool", "result"),
  };
  EXPECT_EQ(transcriptOf(all), (std::vector<ChatMessage>{{"user", "Q"}, {"assistant", "A"}, {"assistant", "shown"}}));
  EXPECT_TRUE(transcriptOf({stored("system", "x"), stored("user", "", false), stored("user", "y", true)}).empty());
}

}  // namespace
}  // namespace chat
