/*
 * Tests for the chat screen's drawing, layout, search keys and transcript caching. Golden tests
 * paint scenes through an emulated terminal and compare them, byte for byte, with files in the
 * test-data directory; setting TA_UPDATE_GOLDEN rewrites those files instead of comparing. The
 * colour profile and background are process-wide settings, so the fixture sets true colour and the
 * light test puts the dark background back when it ends. TZ is held at UTC so chart axis times do
 * not depend on the host. Each layout test calls setWindowSize before reading heights, and any
 * change to messages made outside it needs refreshTranscript, plus markChanged for edits made in
 * place.
 */
#include "chat/view.h"

#include "chart/chart.h"
#include "chat/layout.h"
#include "chat/search_keys.h"
#include "chat/submit.h"
#include "chat/transcript.h"
#include "chat/update.h"
#include "style/color.h"
#include "style/palette.h"
#include "style/width.h"
#include "support/scoped.h"
#include "tui/renderer.h"
#include "tui/testing/vt_screen.h"
#include "tui/widgets/viewport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace chat {
namespace {

namespace fs = std::filesystem;

// Directory of the golden files, fixed at build time by the TA_CHAT_TESTDATA macro. GoldenScreens
// creates it when updating.
const fs::path kTestdata = TA_CHAT_TESTDATA;

// Binary mode keeps line endings exactly as stored. A file that cannot be opened gives an empty
// string, which is why the golden tests assert that the file exists before comparing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the terminal shows for the model's view: painted by the runtime's renderer onto an
// emulated screen of the model's size.
std::string screen(const TuiModel& m) {
  // Both sizes are clamped to at least one cell, so a model that has never been sized (0x0) still
  // gets a valid screen. A false return from render counts as a non-fatal test failure.
  tui::testing::VtScreen vt(std::max(m.width, 1), std::max(m.height, 1));
  tui::Renderer renderer(vt, {std::max(m.width, 1), std::max(m.height, 1)});
  EXPECT_TRUE(renderer.render(view(m)));
  return vt.text();
}

// Colour codes made visible, one screen line per file line.
std::string visibleEscapes(std::string_view text) {
  // Each ESC byte becomes the two characters backslash and 'e'. Every other byte, line feeds
  // included, passes unchanged, so the .ansi golden files and trace messages stay readable text.
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class ChatView : public ::testing::Test {
 protected:
  // True colour makes the escape sequences the same on any terminal running the tests. tz_ is
  // constructed with the fixture before SetUp runs, so tzset here already sees TZ=UTC.
  void SetUp() override {
    style::setColorProfile(style::ColorProfile::trueColor);
    tzset();
  }

  // A chat as the chat command sets it up.
  static TuiModel chatModel() {
    // Width and height stay at zero, so view shows its placeholder until setWindowSize is called.
    TuiModel m;
    m.input = newInput();
    m.spinner = newSpinner();
    m.instanceName = "prod";
    m.instanceURL = "https://observability.example.com/tenant-a";
    return m;
  }

  support::ScopedEnv tz_{"TZ", "UTC"};
};

// The id is built from the tool name, so two requests for the same tool share an id.
assistant::ApprovalRequest approval(std::string tool, std::string description) {
  assistant::ApprovalRequest r;
  r.id = "req-" + tool;
  r.toolName = std::move(tool);
  r.description = std::move(description);
  return r;
}

// Two series of 30 points spaced 60'000 ms (one minute) apart. The values repeat with periods 7
// and 5; for example, at i=3 series a is 2.0+3*0.5=3.5 and series b is 5+3=8.
chart::ChartData sampleChart() {
  chart::ChartData data;
  data.chartType = "timeseries";
  data.title = "Error rate (checkout)";
  const std::int64_t start = 1765800000000;  // 2025-12-15 12:00:00 UTC
  chart::ChartSeries a{"5xx per minute", {}, {}};
  chart::ChartSeries b{"4xx per minute", {}, {}};
  for (int i = 0; i < 30; ++i) {
    a.points.push_back({start + std::int64_t{i} * 60'000, 2.0 + (i % 7) * 0.5});
    b.points.push_back({start + std::int64_t{i} * 60'000, 5.0 + (i % 5)});
  }
  data.series = {a, b};
  return data;
}

// Covers a heading, bold, a code span, a list, a fenced block and a table whose middle column is
// right-aligned ("---:"), so the golden screens show each Markdown form.
const char* const kReply =
    "## Checkout errors\n\n"
    "The error rate rose at **12:04** after the deploy of `checkout-api`.\n\n"
    "- p99 latency doubled\n- 5xx responses from the payment gateway\n\n"
    "```sh\nkubectl rollout undo deployment/checkout-api\n```\n\n"
    "| Service | Errors | Change |\n|---|---:|---|\n| checkout-api | 1,204 | +380% |\n| payments | 88 | +12% |\n";

// The scenes of the golden screens.
TuiModel scene(std::string_view name, int width, int height) {
  // Each scene sets only the fields it shows, and setWindowSize is called last so the layout is
  // computed from the finished model. An unknown name gives the bare chat.
  TuiModel m;
  m.input = newInput();
  m.spinner = newSpinner();
  m.instanceName = "prod";
  m.instanceURL = "https://observability.example.com/tenant-a";
  if (name == "empty") {
    // The tunnel, filesystem, terminal and daemon flags all on give the header's tunnel and daemon
    // pieces something to show.
    m.tunnel.running = true;
    m.tunnel.filesystemEnabled = true;
    m.tunnel.terminalEnabled = true;
    m.tunnel.daemonRunning = true;
  } else if (name == "streaming") {
    // The context is longer than the header shows, and the three queued messages cover a short
    // one, one too long for a row and one with a line feed.
    m.contextID = "6f1c2e8a-93d4-4b7e-a1f0-5c2d9e8b7a61";
    m.messages = {{"user", "Why did checkout fail after the deploy?"},
                  {"assistant", kReply},
                  {"user", "Roll it back?\nOnly if the error rate stays high."},
                  {"assistant", "Checking the **current** error rate"}};
    m.streaming = true;
    m.status = "tool:query_metrics";
    m.pendingApprovals = {approval("run_command", "kubectl rollout undo deployment/checkout-api")};
    m.messageQueue = {"and the payments service?",
                      "a long queued message that goes on and on about the rollout plan for every region we run in",
                      "two lines\nin one queued message"};
    m.input.setValue("draft reply");
  } else if (name == "approvals") {
    m.contextID = "abc12";
    m.messages = {{"user", "Clean up the temp files"}, {"assistant", ""}};
    m.streaming = true;
    m.status = "approval";
    m.pendingApprovals = {approval("list_files", "/tmp"), approval("run_command", "rm -rf /tmp/build-cache"),
                          approval("read_file", "")};
    // Selects the second of three requests; the third has an empty description.
    m.approvalIndex = 1;
  } else if (name == "search" || name == "search_nomatch") {
    // Two history entries. searchIndex 1 is the entry "show me the Deploy log" that matches
    // "deploy" case-insensitively. In the no-match variant the index is 2, the history length,
    // which is the same no-match position that ChatSearchKeys shows as 4 with four entries.
    m.history = History(100, "");
    m.history->add("deploy checkout-api to staging");
    m.history->add("show me the Deploy log");
    m.messages = {{"user", "hello"}, {"assistant", "Hi! How can I help?"}};
    m.searchActive = true;
    m.searchDraft = "half typed";
    if (name == "search") {
      m.searchQuery = "deploy";
      m.searchMatch = "show me the Deploy log";
      m.searchIndex = 1;
    } else {
      m.searchQuery = "Rollback";
      m.searchIndex = 2;
    }
  } else if (name == "charts") {
    m.width = width;  // charts are drawn for the terminal width
    m.messages = {{"user", "Chart the checkout errors"}, {"assistant", "Here is the last half hour."}};
    // The chart text is appended to the message content once, at this width, so resizing the scene
    // later does not redraw it.
    m.messages.back().content += renderAttachedCharts({sampleChart()}, m.width);
  }
  setWindowSize(m, width, height);
  return m;
}

// Runs six scenes at three sizes, giving eighteen .txt files. The "\n" appended to each screen
// makes every file end with a line feed.
TEST_F(ChatView, GoldenScreens) {
  const bool update = std::getenv("TA_UPDATE_GOLDEN") != nullptr;
  if (update) fs::create_directories(kTestdata);
  const std::pair<int, int> sizes[] = {{40, 12}, {80, 24}, {200, 50}};
  for (std::string_view name : {"empty", "streaming", "approvals", "search", "search_nomatch", "charts"}) {
    for (auto [w, h] : sizes) {
      const std::string file = fmt::format("{}_{}x{}.txt", name, w, h);
      SCOPED_TRACE(file);
      const std::string got = screen(scene(name, w, h)) + "\n";
      if (update) {
        std::ofstream(kTestdata / file, std::ios::binary) << got;
        // While updating, nothing is compared; the run only rewrites the files.
        continue;
      }
      // ASSERT ends the test at the first missing file rather than comparing against the empty
      // string readFile would give.
      ASSERT_TRUE(fs::exists(kTestdata / file)) << file << " is missing; run with TA_UPDATE_GOLDEN=1";
      EXPECT_EQ(got, readFile(kTestdata / file));
    }
  }
  // One screen with its colours.
  const std::string coloured = visibleEscapes(view(scene("streaming", 80, 24))) + "\n";
  if (update) {
    std::ofstream(kTestdata / "streaming_80x24.ansi", std::ios::binary) << coloured;
  } else {
    EXPECT_EQ(coloured, readFile(kTestdata / "streaming_80x24.ansi"));
  }
}

// On a light background the same screens are drawn in the palette's light variant: the
// text is the same as on a dark one, the colours are the light ones.
TEST_F(ChatView, LightBackgroundScreens) {
  // The background is a process-wide setting. The BackToDark destructor restores dark even when an
  // ASSERT returns early, so later tests draw on dark.
  const bool update = std::getenv("TA_UPDATE_GOLDEN") != nullptr;
  style::setBackground(style::Background::light);
  struct BackToDark {
    ~BackToDark() { style::setBackground(style::Background::dark); }
  } backToDark;
  // The body of a 24-bit foreground colour sequence (38;2;R;G;B). Its absence from every light
  // screen shows that no dark accent leaks through.
  const std::string darkAccent = "38;2;255;107;53";
  for (std::string_view name : {"streaming", "approvals", "charts"}) {
    const std::string file = fmt::format("{}_80x24.light.ansi", name);
    SCOPED_TRACE(file);
    const TuiModel m = scene(name, 80, 24);
    // The text is compared with the dark scene's .txt golden file, which this test never rewrites,
    // so both backgrounds must produce identical text.
    EXPECT_EQ(screen(m) + "\n", readFile(kTestdata / fmt::format("{}_80x24.txt", name)));
    const std::string coloured = visibleEscapes(view(m)) + "\n";
    EXPECT_EQ(coloured.find(darkAccent), std::string::npos);
    if (update) {
      std::ofstream(kTestdata / file, std::ios::binary) << coloured;
      continue;
    }
    ASSERT_TRUE(fs::exists(kTestdata / file)) << file << " is missing; run with TA_UPDATE_GOLDEN=1";
    EXPECT_EQ(coloured, readFile(kTestdata / file));
  }
}

TEST_F(ChatView, InitializingUntilTheFirstSize) {
  TuiModel m = chatModel();
  EXPECT_EQ(view(m), "Initializing...");
  // setWindowSize is what sets ready; until then view returns the placeholder.
  setWindowSize(m, 80, 24);
  EXPECT_TRUE(m.ready);
  EXPECT_NE(view(m), "Initializing...");
}

TEST_F(ChatView, ScreenUsesAllButOneLineWhenNothingElseIsShown) {
  for (auto [w, h] : {std::pair{80, 24}, std::pair{40, 12}, std::pair{120, 40}}) {
    TuiModel m = chatModel();
    setWindowSize(m, w, h);
    const std::string v = view(m);
    // The number of lines is the count of line feeds plus one; for example, a 24-row window gives
    // a 23-line view.
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n') + 1, h - 1) << w << "x" << h;
  }
}

TEST(ChatLayout, CalcInputHeight) {
  struct Case {
    std::string_view name, text;
    int width, maxHeight, want;
  };
  // Each row of width 10 holds fewer than 10 cells: 10 characters need two rows, and so do five
  // wide characters, since each counts as two cells. The result is clamped to maxHeight but is
  // never below one, even with width 0 or maxHeight 0. A trailing line feed starts a further line.
  const Case cases[] = {
      {"empty", "", 76, 8, 1},
      {"short", "hello", 76, 8, 1},
      {"exactly the width needs two rows", std::string_view("0123456789"), 10, 8, 2},
      {"one less fits", "012345678", 10, 8, 1},
      {"wide characters by cells", "日本語日本", 10, 8, 2},
      {"ten short lines limited", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj", 76, 8, 8},
      {"three lines", "a\nb\nc", 76, 8, 3},
      {"trailing line feed is a line", "a\n", 76, 8, 2},
      {"width below one", "anything", 0, 8, 1},
      {"max below one still one row", "a\nb", 76, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calcInputHeight(c.text, c.width, c.maxHeight), c.want);
  }
}

TEST_F(ChatView, RecalcLayoutSetsInputAndTranscriptHeights) {
  struct Case {
    std::string_view name;
    int width, height;
    std::string input;
    bool search;
    int inputRows, transcriptRows;
  };
  // At 80x24 the input and the transcript share 18 rows. One wrapped input row leaves 16, and
  // eight input rows leave 10. Search mode forces one input row whatever the text. The transcript
  // never drops below three rows, even at 5x2 or 0x0.
  const Case cases[] = {
      {"standard", 80, 24, "", false, 1, 17},
      {"input exactly W-4 wide", 80, 24, std::string(76, 'x'), false, 2, 16},
      {"ten lines limited to H/3", 80, 24, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", false, 8, 10},
      {"search mode is one row", 80, 24, "1\n2\n3", true, 1, 17},
      {"eight rows keeps three transcript rows", 80, 8, "", false, 1, 3},
      {"tiny", 5, 2, "", false, 1, 3},
      {"zero", 0, 0, "abc", false, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiModel m = chatModel();
    // Clears any earlier limit on the input, so the eight-row cap in the ten-line case (24/3)
    // comes from the layout.
    m.input.setMaxHeight(0);
    m.input.setValue(c.input);
    m.searchActive = c.search;
    setWindowSize(m, c.width, c.height);
    EXPECT_EQ(m.input.height(), c.inputRows);
    EXPECT_EQ(m.viewport.height(), c.transcriptRows);
  }
}

TEST_F(ChatView, NarrowAndEmptyWindowsNeitherHangNorCrash) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{3, 2}, std::pair{8, 4}, std::pair{9, 5}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    TuiModel m = scene("streaming", w, h);
    // Adds a reply with charts drawn at the tiny width itself. refreshTranscript is needed because
    // this message was added after setWindowSize built the transcript.
    m.messages.push_back({"assistant", kReply + renderAttachedCharts({sampleChart()}, m.width)});
    refreshTranscript(m);
    EXPECT_FALSE(view(m).empty());
    // The search prompt is drawn at each size as well, since it takes a different path through the
    // layout.
    m.searchActive = true;
    m.searchQuery = "x";
    m.searchMatch = "x marks the spot";
    EXPECT_FALSE(view(m).empty());
  }
}

TEST_F(ChatView, SearchPromptKeepsTheBoxOneRowHigh) {
  for (int width : {10, 40, 80}) {
    SCOPED_TRACE(width);
    TuiModel m = chatModel();
    m.history = History(10, "");
    // One history entry of 608 bytes, far wider than any of the three windows.
    m.history->add(std::string(300, 'z') + " needle " + std::string(300, 'z'));
    setWindowSize(m, width, 24);
    m.searchActive = true;
    m.searchQuery = "z";
    m.searchMatch = m.history->entries()[0];
    m.searchIndex = 0;
    // setWindowSize ran before searchActive was set, so the layout is computed again for search
    // mode.
    recalcLayout(m);
    const std::string plain = style::stripAnsi(view(m));
    const std::size_t top = plain.find("╭");
    ASSERT_NE(top, std::string::npos);
    const std::string_view box = std::string_view(plain).substr(top);
    // Top border, one row, bottom border.
    EXPECT_EQ(box.find("╰"), box.find('\n', box.find('\n') + 1) + 1) << plain;
  }
}

TEST_F(ChatView, TenColumnsStillGetsATwentyTwoColumnBox) {
  TuiModel m = chatModel();
  setWindowSize(m, 10, 24);
  const std::string plain = style::stripAnsi(view(m));
  const std::size_t top = plain.find("╭");
  ASSERT_NE(top, std::string::npos);
  const std::string_view line = std::string_view(plain).substr(top, plain.find('\n', top) - top);
  // displayWidth counts cells, not bytes, since the box-drawing characters take several bytes
  // each. Even a 10-column window gets a 22-cell box.
  EXPECT_EQ(style::displayWidth(line), 22);
}

TEST(ChatHeader, Pieces) {
  struct Case {
    std::string_view name, context, instance;
    std::string url;
    bool tunnel, daemon;
    std::vector<std::string> tools;
    std::string wantInfo;
  };
  // The header drops the URL scheme and keeps a host of up to 30 bytes. A longer host is cut to 27
  // bytes plus "...": 31 'u' give 27 'u' and "...", while 30 'u' stay whole.
  const std::string url31 = "https://" + std::string(31, 'u');
  const std::string url30 = "https://" + std::string(30, 'u');
  // In the multibyte case, 26 'u' plus four two-byte 'é' make 34 bytes. A 27-byte cut would end
  // inside the first 'é', so the cut falls back to the 26 'u'.
  const Case cases[] = {
      {"nothing known", "", "", "", false, false, {}, ""},
      {"name and url", "", "prod", "https://a.example", false, false, {}, "instance: prod (a.example)"},
      {"name only", "", "prod", "", false, false, {}, "instance: prod"},
      {"url only, http", "", "", "http://b.example", false, false, {}, "instance: b.example"},
      {"short context whole", "abcde", "", "", false, false, {}, "context: abcde"},
      {"uuid context cut to 8", "6f1c2e8a-93d4-4b7e-a1f0-5c2d9e8b7a61", "", "", false, false, {}, "context: 6f1c2e8a"},
      {"url of 31 cut", "", "", url31, false, false, {}, "instance: " + std::string(27, 'u') + "..."},
      {"url of 30 whole", "", "", url30, false, false, {}, "instance: " + std::string(30, 'u')},
      {"url cut never splits a character",
       "",
       "",
       "https://" + std::string(26, 'u') + "éééé",
       false,
       false,
       {},
       "instance: " + std::string(26, 'u') + "..."},
      {"tunnel with tools", "", "", "", true, false, {"fs", "term"}, "tunnel: fs, term"},
      {"tunnel without tools", "", "", "", true, false, {}, ""},
      {"tools but tunnel stopped", "", "", "", false, false, {"fs"}, ""},
      {"daemon", "", "", "", false, true, {}, "daemon: running"},
      {"all",
       "abcdefghij",
       "prod",
       "https://x.example",
       true,
       true,
       {"term"},
       "instance: prod (x.example) | context: abcdefgh | tunnel: term | daemon: running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header =
        style::stripAnsi(renderHeader(c.context, c.instance, c.url, c.tunnel, c.daemon, 12, c.tools));
    // Pieces are joined by " | " after the title. The width 12 passed in gives a rule of twelve
    // '─'. The context is cut to 8 characters. The tunnel piece appears only when the tunnel is
    // running and has tools.
    EXPECT_EQ(header, fmt::format(" Tesmiro Assistant   {}\n────────────", c.wantInfo));
  }
}

TEST(ChatStatus, TextsAndVisibility) {
  struct Case {
    std::string_view status, want;
  };
  // Ongoing states get the spinner frame passed in, followed by a space. "error", "completed" and
  // "denied" show no spinner. "tool" without a name reads as "Using tool", and the unknown
  // "submitted" draws nothing.
  const Case cases[] = {
      {"working", "⣾  Working..."},
      {"thinking", "⣾  Thinking..."},
      {"tool:grep", "⣾  Using grep..."},
      {"tool", "⣾  Using tool..."},
      {"error", "Error occurred"},
      {"completed", "Completed"},
      {"approval", "⣾  Waiting for approval..."},
      {"approved", "⣾  Approved, continuing..."},
      {"denied", "Denied - tool execution skipped"},
      {"submitted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(style::stripAnsi(renderStatus(c.status, "⣾ ")), c.want);
  }
}

TEST_F(ChatView, StatusLineOnlyWhileStreamingOrAfterADecision) {
  struct Case {
    std::string_view status;
    bool streaming;
    std::string_view want;  // empty: no status line
  };
  // Without streaming, only "approved" and "denied" show a status. While streaming, a status is
  // shown, but an unknown one gives an empty line.
  const Case cases[] = {
      {"completed", false, ""},         {"error", false, ""},
      {"working", false, ""},           {"approved", false, "Approved"},
      {"denied", false, "Denied"},      {"working", true, "Working..."},
      {"completed", true, "Completed"}, {"state-from-server", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} streaming={}", c.status, c.streaming));
    TuiModel m = chatModel();
    setWindowSize(m, 80, 24);
    const std::string idle = view(m);
    m.status = c.status;
    m.streaming = c.streaming;
    const std::string plain = style::stripAnsi(view(m));
    if (c.want.empty()) {
      // Nothing but the help line may differ; an unknown status while streaming gives an
      // empty line.
      const auto lines = std::count(plain.begin(), plain.end(), '\n');
      const auto idleLines = std::count(idle.begin(), idle.end(), '\n');
      // Streaming with no visible status still adds exactly one line, the empty one, to the idle
      // screen.
      EXPECT_EQ(lines, idleLines + (c.streaming ? 1 : 0));
      EXPECT_EQ(plain.find("Completed"), std::string::npos);
      EXPECT_EQ(plain.find("Error occurred"), std::string::npos);
    } else {
      EXPECT_NE(plain.find(c.want), std::string::npos) << plain;
    }
  }
}

TEST(ChatApprovals, Prompts) {
  const std::vector<assistant::ApprovalRequest> one = {approval("run_command", "ls -la")};
  // With a single request, the one prompt carries the marker and the [y]/[n] keys.
  EXPECT_EQ(style::stripAnsi(renderApprovalPrompts(one, 0)), "▸ Approve run_command - ls -la? [y]/[n]");

  const std::vector<assistant::ApprovalRequest> three = {approval("a", "first"), approval("b", ""),
                                                         approval("c", "third")};
  // With several requests, only the selected row gets the marker and the keys. The footer counts
  // from one (index 1 gives 2/3). An empty description drops the " - " part.
  EXPECT_EQ(style::stripAnsi(renderApprovalPrompts(three, 1)),
            "  Approve a - first\n"
            "▸ Approve b? [y]/[n]\n"
            "  Approve c - third\n"
            "  Tab: cycle (2/3) | a: approve all");
}

TEST(ChatQueue, Rows) {
  struct Case {
    std::string_view name;
    std::vector<std::string> queue;
    int width;
    std::string want;
  };
  // At width 5, max(5-6, 20) is 20, and minus the 5-byte prefix leaves 15 bytes: 14 'x' and the
  // ellipsis. For 26 'x' plus "éé", 30 bytes exceed the room, so 28 bytes remain for text: 26 'x'
  // and one 'é'. With 27 'x', adding 'é' would need 29 bytes, so the text stops after the 'x's.
  const Case cases[] = {
      {"short", {"one", "two"}, 80, "  1. one\n  2. two"},
      {"line feeds become spaces", {"a\nb\nc"}, 80, "  1. a b c"},
      // room = max(40 - 6, 20) - 5 bytes of prefix = 29: 28 bytes and the ellipsis.
      {"long cut", {std::string(40, 'x')}, 40, "  1. " + std::string(28, 'x') + "…"},
      {"exactly the room", {std::string(29, 'x')}, 40, "  1. " + std::string(29, 'x')},
      {"narrow window keeps 20", {std::string(40, 'x')}, 5, "  1. " + std::string(14, 'x') + "…"},
      {"cut after a whole character", {std::string(26, 'x') + "éé"}, 40, "  1. " + std::string(26, 'x') + "é…"},
      {"never splits a character", {std::string(27, 'x') + "éé"}, 40, "  1. " + std::string(27, 'x') + "…"},
      {"two-digit prefix", std::vector<std::string>(10, std::string(40, 'y')), 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = style::stripAnsi(renderQueue(c.queue, c.width));
    if (c.want.empty()) {
      // Row 10 has a prefix one byte longer and so one byte less of the message.
      EXPECT_TRUE(got.ends_with("\n  10. " + std::string(27, 'y') + "…")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Text from the server cannot restyle or hide parts of what is drawn: control characters
// (escape sequences among them) are shown as pictures.
TEST(ChatServerText, CannotCarryEscapeSequences) {
  // The conceal sequence, an OSC hyperlink ended by BEL, a tab and a line feed are sent through
  // every drawing function that shows server text.
  const std::string hide = "\x1b[8m";  // conceal
  const std::string link = "\x1b]8;;https://evil.example\x07";
  const std::vector<assistant::ApprovalRequest> req = {
      approval("run" + hide + "_command", "rm -rf ~/" + hide + "important" + link + "\nsecond line\tend")};
  const std::vector<std::string> drawn = {
      renderApprovalPrompts(req, 0),
      renderApprovalPrompts({req[0], req[0]}, 1),
      renderStatus("tool:" + hide + "grep", "*"),
      renderHeader("ctx" + hide + "12345", "", "", false, false, 20, {}),
      renderMessage("user", "resumed " + hide + "text" + link + "\tafter tab", 80),
      renderQueue({"queued" + hide + "\ttext"}, 80),
      renderSearchPrompt("q", "match" + hide + "\nnext", 80),
  };
  for (const std::string& d : drawn) {
    SCOPED_TRACE(visibleEscapes(d));
    EXPECT_EQ(d.find(hide), std::string::npos);
    EXPECT_EQ(d.find("\x1b]"), std::string::npos);
    EXPECT_EQ(d.find('\x07'), std::string::npos);
    EXPECT_EQ(d.find('\t'), std::string::npos);
  }
  // A line feed in a description must not split the prompt. ESC shows as the control picture ␛,
  // followed by the rest of the sequence as plain text.
  EXPECT_EQ(renderApprovalPrompts(req, 0).find('\n'), std::string::npos);
  EXPECT_NE(renderApprovalPrompts(req, 0).find("␛[8mimportant"), std::string::npos);
  // A tab becomes spaces; here "a" and three spaces.
  EXPECT_NE(renderMessage("user", "a\tb", 80).find("a   b"), std::string::npos);
}

TEST(ChatHelp, Line) {
  // Judging by the three calls, the first flag adds the ● marker, the second switches Enter to
  // queueing and adds Alt+Enter, and a nonzero count adds "Up: edit queue" and the count in
  // brackets.
  EXPECT_EQ(style::stripAnsi(renderHelp(false, false, 0)),
            "Enter: send | Ctrl+R: search | Ctrl+C: cancel/quit | /help | /tunnel");
  EXPECT_EQ(style::stripAnsi(renderHelp(true, true, 0)),
            "Enter: queue | Alt+Enter: interrupt | Ctrl+R: search | Ctrl+C: cancel/quit | /help | /tunnel ●");
  EXPECT_EQ(style::stripAnsi(renderHelp(false, true, 2)),
            "Enter: queue | Alt+Enter: interrupt | Up: edit queue | Ctrl+R: search | Ctrl+C: cancel/quit | /help | "
            "/tunnel [2 queued]");
}

// Too wide for the window: pieces go, least needed first; the first key, the tunnel
// marker and the queue length stay; what still does not fit is cut with an ellipsis.
TEST(ChatHelp, LineFitsTheWidth) {
  struct Case {
    int width;
    std::string want;
  };
  // The cases show the order in which pieces go as the width shrinks: Ctrl+R at 121, /help at 100,
  // Up at 80, Alt+Enter at 79 and Ctrl+C at 40. At 20 even the kept pieces are cut with "…".
  const Case cases[] = {
      {122,
       "Enter: queue | Alt+Enter: interrupt | Up: edit queue | Ctrl+R: search | Ctrl+C: cancel/quit | /help | "
       "/tunnel ● [2 queued]"},
      {121,
       "Enter: queue | Alt+Enter: interrupt | Up: edit queue | Ctrl+C: cancel/quit | /help | /tunnel ● [2 queued]"},
      {100, "Enter: queue | Alt+Enter: interrupt | Up: edit queue | Ctrl+C: cancel/quit | /tunnel ● [2 queued]"},
      {80, "Enter: queue | Alt+Enter: interrupt | Ctrl+C: cancel/quit | /tunnel ● [2 queued]"},
      {79, "Enter: queue | Ctrl+C: cancel/quit | /tunnel ● [2 queued]"},
      {40, "Enter: queue | /tunnel ● [2 queued]"},
      {20, "Enter: queue | /tun…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string line = style::stripAnsi(renderHelp(true, true, 2, c.width));
    EXPECT_EQ(line, c.want);
    EXPECT_LE(style::displayWidth(line), c.width);
  }
  // At ordinary widths the idle line is as it always was.
  EXPECT_EQ(style::stripAnsi(renderHelp(false, false, 0, 80)),
            "Enter: send | Ctrl+R: search | Ctrl+C: cancel/quit | /help | /tunnel");
}

// The /help text is shown line by line as written, not run together into paragraphs.
TEST(ChatHelp, HelpTextKeepsItsLines) {
  // The verbatim format keeps the help text's rows. Trailing spaces are trimmed because rows are
  // padded to the width, and the first row is the role heading "Assistant".
  const std::string shown = style::stripAnsi(renderMessage("assistant", kHelpText, 96, ChatMessage::Format::verbatim));
  std::vector<std::string> rows;
  std::istringstream in(shown);
  for (std::string row; std::getline(in, row);) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  std::vector<std::string> want = {"Assistant"};
  std::istringstream text{std::string(kHelpText)};
  for (std::string row; std::getline(text, row);) want.push_back(row);
  EXPECT_EQ(rows, want);
}

TEST(ChatSearchPrompt, MatchHighlightAndCuts) {
  // This is a plain TEST with no fixture SetUp, so the profile is set here.
  style::setColorProfile(style::ColorProfile::trueColor);
  const std::string hl = styles().searchHighlight.render("X");
  // The escape prefix that the highlight style writes before its text, found by rendering a single
  // "X". Finding it directly before the expected text proves which text is highlighted.
  const std::string on = hl.substr(0, hl.find('X'));
  struct Case {
    std::string_view name, query, match;
    int width;
    std::string_view wantPlain;
    std::string_view highlighted;  // the text inside the highlight; empty: none
  };
  // Matching ignores case when the query is lower case, multibyte letters included ('école' finds
  // 'ÉCOLE'). With an empty query, or no match, nothing is highlighted. Line feeds in the match
  // are shown as spaces.
  const Case cases[] = {
      {"empty query shows the match", "", "anything", 80, "(search: ) anything", ""},
      {"no match", "zzz", "", 80, "(search: zzz) [no match]", ""},
      {"nothing typed yet", "", "", 80, "(search: ) ", ""},
      {"lower query highlights upper text", "foo", "Foo bar", 80, "(search: foo) Foo bar", "Foo"},
      {"exact query", "Foo", "a Foo b", 80, "(search: Foo) a Foo b", "Foo"},
      {"multibyte lower-casing", "école", "L'ÉCOLE est", 80, "(search: école) L'ÉCOLE est", "ÉCOLE"},
      // room = 20 - 12 cells of prefix = 8: the match is cut to 7 cells, ellipsis included.
      {"cut to the room", "a", "abcdefghijklmnopqrstuvwxyz", 20, "(search: a) abcdef…", "a"},
      {"line feeds shown as spaces", "two", "one\ntwo", 80, "(search: two) one two", "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = renderSearchPrompt(c.query, c.match, c.width);
    EXPECT_EQ(style::stripAnsi(got), c.wantPlain);
    if (!c.highlighted.empty()) {
      EXPECT_NE(got.find(on + std::string(c.highlighted)), std::string::npos) << visibleEscapes(got);
    } else {
      EXPECT_EQ(got.find(on), std::string::npos) << visibleEscapes(got);
    }
  }
}

class ChatSearchKeys : public ChatView {
 protected:
  // Four history entries, oldest first. searchIndex equal to the length (4) is the no-match
  // position. The draft is kept so that cancelling can put it back.
  TuiModel searching() {
    TuiModel m = chatModel();
    m.history = History(100, "");
    for (const char* t : {"Foo one", "bar", "foo two", "baz"}) m.history->add(t);
    setWindowSize(m, 80, 24);
    m.input.setValue("draft");
    m.searchActive = true;
    m.searchIndex = m.history->len();
    m.searchDraft = "draft";
    return m;
  }
  // Returns whether the search handler used the key itself.
  static bool press(TuiModel& m, std::string_view key) { return handleSearchKey(m, term::keyFromName(key)); }
};

TEST_F(ChatSearchKeys, TypingCyclingAndDeleting) {
  TuiModel m = searching();
  struct Step {
    std::string_view key;
    std::string_view query, match;
    int index;
  };
  // The search runs from the newest entry back. "f" finds "foo two" (index 2) before the older
  // "Foo one". ctrl+r steps to an older match and stays put when none is left. A query with an
  // upper-case letter matches case-sensitively, so "B" finds neither "bar" nor "baz". Deleting a
  // character searches again from the newest entry.
  const Step steps[] = {
      {"f", "f", "foo two", 2},
      {"o", "fo", "foo two", 2},  // the current match stays eligible
      {"ctrl+r", "fo", "Foo one", 0},
      {"ctrl+r", "fo", "Foo one", 0},  // nothing older: unchanged
      {"x", "fox", "", 4},
      {"backspace", "fo", "foo two", 2},  // searched again from the newest
      {"backspace", "f", "foo two", 2},
      {"backspace", "", "", 4},
      {"backspace", "", "", 4},
      {"B", "B", "", 4},  // upper case matches exactly
      {"backspace", "", "", 4},
      {"b", "b", "baz", 3},
      {"ctrl+r", "b", "bar", 1},
      {" ", "b ", "", 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_TRUE(press(m, s.key));
    EXPECT_TRUE(m.searchActive);
    EXPECT_EQ(m.searchQuery, s.query);
    EXPECT_EQ(m.searchMatch, s.match);
    EXPECT_EQ(m.searchIndex, s.index);
  }
}

// Accepting moves the history cursor to the matched entry (index 0), so Down continues with index
// 1, "bar". After seekTo the newest entry, Down gives back the draft.
TEST_F(ChatSearchKeys, AcceptTakesTheMatchAndMovesTheHistoryCursor) {
  TuiModel m = searching();
  press(m, "f");
  press(m, "ctrl+r");
  ASSERT_EQ(m.searchMatch, "Foo one");
  EXPECT_TRUE(press(m, "enter"));
  EXPECT_FALSE(m.searchActive);
  EXPECT_EQ(m.input.value(), "Foo one");
  EXPECT_EQ(m.history->cursor(), 0);
  // Down continues from the accepted entry and ends with the draft.
  EXPECT_EQ(m.history->next(), "bar");
  m.history->seekTo(3, m.history->draft());
  EXPECT_EQ(m.history->next(), "draft");
}

TEST_F(ChatSearchKeys, AcceptWithoutAMatchAndCancelGiveTheDraftBack) {
  // Accepting with no match and each of the cancel keys end the same way: the draft is back in the
  // input and history browsing is off.
  for (std::string_view key : {"enter", "esc", "ctrl+c", "ctrl+g"}) {
    SCOPED_TRACE(key);
    TuiModel m = searching();
    press(m, "f");
    if (key == "enter") press(m, "x");  // no match
    EXPECT_TRUE(press(m, key));
    EXPECT_FALSE(m.searchActive);
    EXPECT_EQ(m.input.value(), "draft");
    EXPECT_FALSE(m.history->browsing());
  }
}

TEST_F(ChatSearchKeys, OtherKeysAcceptAndPassOn) {
  TuiModel m = searching();
  press(m, "b");
  ASSERT_EQ(m.searchMatch, "baz");
  // The false return leaves the key for the caller to handle. The match is taken first, so the
  // cursor sits at "baz" (index 3) and the input height is recomputed for the one-line value.
  EXPECT_FALSE(press(m, "left"));
  EXPECT_FALSE(m.searchActive);
  EXPECT_EQ(m.input.value(), "baz");
  EXPECT_EQ(m.history->cursor(), 3);
  EXPECT_EQ(m.input.height(), 1);
}

TEST_F(ChatView, TranscriptPiecesAndCharts) {
  // No messages: the hint alone.
  EXPECT_EQ(style::stripAnsi(renderMessages({}, 76)), "Start a conversation by typing a message below.");

  // Messages are separated by one empty line and each ends with a line feed.
  const std::string two = style::stripAnsi(renderMessages({{"user", "hi"}, {"assistant", ""}}, 10));
  // Each row is padded to the width ("hi" plus eight spaces), and an empty message still gets one
  // row of spaces.
  EXPECT_EQ(two, "You\nhi        \n\nAssistant\n          \n");

  // Markdown before the marker, charts after it verbatim.
  const std::string charts = "CHART TEXT\n  kept   as is  \n";
  const std::string content = "**bold** text" + std::string(kChartMarker) + charts;
  const std::string rendered = style::stripAnsi(renderMessage("assistant", content, 40));
  // A blank line separates the Markdown part from the chart text, and the chart text keeps its own
  // spacing.
  EXPECT_EQ(rendered, "Assistant\nbold text\n\n" + charts + "\n");

  // A NUL from the server is dropped when stored, so the marker cannot be forged.
  const std::string forged = withoutNul("hello" + std::string(kChartMarker) + "\x1b[31mfake");
  EXPECT_EQ(forged.find(kChartMarker), std::string::npos);
  // With the marker gone, the red colour sequence is treated as ordinary server text and cannot
  // reach the output.
  EXPECT_EQ(renderMessage("assistant", forged, 40).find("\x1b[31m"), std::string::npos);
}

TEST_F(ChatView, TranscriptRendersWhatChanged) {
  TuiModel m = chatModel();
  const std::string older = "older reply " + std::string(100, 'o');
  m.messages = {{"assistant", older}, {"user", "question"}, {"assistant", "partial"}};
  setWindowSize(m, 60, 20);
  auto shown = [&](std::string_view text) {
    return style::stripAnsi(m.viewport.view()).find(text) != std::string::npos;
  };
  ASSERT_TRUE(shown("older reply"));
  // renders() counts messages rendered by the transcript, so differences show how many were drawn
  // again.
  std::uint64_t renders = m.viewport.renders();

  // The last message grows, changes to text of the same size, or is replaced: each shows,
  // and only it is rendered again.
  for (const std::string& last : {std::string("partial and more"), std::string("PARTIAL AND MORE"), std::string("x")}) {
    m.messages.back().content = last;
    markChanged(m, m.messages.back());
    refreshTranscript(m);
    EXPECT_TRUE(shown(last)) << last;
    EXPECT_EQ(m.viewport.renders(), ++renders);
  }
  // The message that was last before two more were appended.
  m.messages.back().content = "yonder";
  markChanged(m, m.messages.back());
  m.messages.push_back({"user", "next"});
  m.messages.push_back({"assistant", ""});
  refreshTranscript(m);
  // The edited message and the two new ones: three renders, and none for the untouched messages
  // before them.
  EXPECT_EQ(m.viewport.renders(), renders + 3);
  EXPECT_TRUE(shown("yonder"));

  // A reply edited after notices were appended behind it.
  const std::string streamed = "reply " + std::string(100, 'r');
  m.messages = {{"user", "q"}, {"assistant", streamed}, {"assistant", "notice"}};
  m.replyIndex = 1;
  refreshTranscript(m);
  m.messages.push_back({"assistant", "another notice"});
  refreshTranscript(m);
  // Position 60 falls inside the run of 'r' in the streamed reply, so the edit shows as "rZr".
  m.messages[1].content[60] = 'Z';
  markChanged(m, m.messages[1]);
  refreshTranscript(m);
  EXPECT_TRUE(shown("rZr"));

  // Any message edited in place, keeping its size and both ends, shows once marked changed;
  // the messages around it keep their rendering.
  m.messages = {{"assistant", older}, {"user", "q"}};
  refreshTranscript(m);
  // The size and both ends are unchanged, so only the markChanged call tells the transcript that
  // this message needs rendering again.
  m.messages[0].content[50] = 'X';
  markChanged(m, m.messages[0]);
  renders = m.viewport.renders();
  refreshTranscript(m);
  EXPECT_TRUE(shown("X"));
  EXPECT_EQ(m.viewport.renders(), renders + 1);

  // After the list was emptied and refilled, new entries show even where the count matches.
  m.messages.clear();
  m.messages.push_back({"user", "fresh one"});
  m.messages.push_back({"assistant", "fresh two"});
  refreshTranscript(m);
  EXPECT_TRUE(shown("fresh one"));
  EXPECT_TRUE(shown("fresh two"));
}

// Opening a long conversation renders what fills the window; a new width renders what is in
// view again; scrolling renders what it reaches; the rendered text kept stays bounded.
TEST_F(ChatView, TranscriptRendersOnlyWhatIsSeen) {
  TuiModel m = chatModel();
  const std::string paragraph(1000, 'p');
  // 5000 messages of over 1000 bytes each; rendering them all would be far more than the limits
  // checked below.
  for (int i = 0; i < 5000; ++i) {
    m.messages.push_back({i % 2 ? "assistant" : "user", fmt::format("message {}\n\n{} **two**", i, paragraph)});
  }
  setWindowSize(m, 120, 40);
  const auto rows = static_cast<std::uint64_t>(m.viewport.height());
  // Each message takes at least one row, so at most one render per visible row means only messages
  // in view were rendered.
  EXPECT_LE(m.viewport.renders(), rows);
  EXPECT_NE(style::stripAnsi(m.viewport.view()).find("message 4999"), std::string::npos);

  std::uint64_t before = m.viewport.renders();
  setWindowSize(m, 100, 40);
  EXPECT_LE(m.viewport.renders() - before, rows);
  EXPECT_NE(style::stripAnsi(m.viewport.view()).find("message 4999"), std::string::npos);

  before = m.viewport.renders();
  update(m, term::keyFromName("home"));
  EXPECT_LE(m.viewport.renders() - before, rows);
  EXPECT_NE(style::stripAnsi(m.viewport.view()).find("message 0"), std::string::npos);

  // Paging through everything keeps a bounded cache.
  for (int i = 0; i < 5000 && !m.viewport.atBottom(); ++i) update(m, term::keyFromName("pgdown"));
  EXPECT_TRUE(m.viewport.atBottom());
  EXPECT_LT(m.viewport.cachedMessages(), m.messages.size());
  // The cache holds at most 2 MiB (2 << 20 = 2,097,152 bytes) and fewer messages than the
  // conversation, so paging evicts old renderings.
  EXPECT_LE(m.viewport.cachedBytes(), std::size_t{2} << 20);
}

// What the window shows is what the whole transcript rendered at once shows at the same
// scroll position, over random conversations, edits, widths, heights and scrolling.
TEST_F(ChatView, TranscriptShowsWhatAFullRenderShows) {
  // A fixed seed makes every run take the same steps.
  std::mt19937 rng(7);
  // Gives a value from 0 to n-1, so n must be at least one; each call on a message count is
  // guarded by a non-empty check.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> texts = {"short",
                                          kReply,
                                          "line\nbreaks\nhere",
                                          "*emphasis* and `code`",
                                          "",
                                          std::string(300, 'w') + " a long line that wraps",
                                          "1. one\n2. two\n3. three\n\n> quoted\n\n```\ncode\n```"};
  const char* const keys[] = {"up", "down", "pgup", "pgdown", "ctrl+u", "ctrl+d", "home", "end"};
  // Replies, questions, the chat's own answers shown as written, and notices.
  auto randomMessage = [&] {
    ChatMessage msg{pick(2) ? "user" : "assistant", texts[pick(texts.size())]};
    switch (pick(6)) {
      case 0: msg.role = std::string(kNoticeRole); break;
      case 1:
        msg.role = "assistant";
        msg.format = ChatMessage::Format::verbatim;
        msg.local = true;
        break;
      default: break;
    }
    return msg;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TuiModel m = chatModel();
    // From 0 to 59 messages, so a round may start empty.
    const int count = static_cast<int>(pick(60));
    for (int i = 0; i < count; ++i) m.messages.push_back(randomMessage());
    // Width 30 to 119 and height 10 to 49 cells.
    setWindowSize(m, 30 + static_cast<int>(pick(90)), 10 + static_cast<int>(pick(40)));
    // The whole transcript in one viewport, scrolled as the chat's is. (Each message's
    // rendering is remembered, or the test would spend its time rendering Markdown.)
    tui::widgets::Viewport full;
    std::map<std::tuple<std::string, std::string, ChatMessage::Format, int>, std::string> rendered;
    auto refreshFull = [&] {
      full.setWidth(m.viewport.width());
      full.setHeight(m.viewport.height());
      const int width = transcriptWidth(m);
      // An empty list shows the hint. Otherwise renderings are joined by one line feed, which with
      // each rendering's own closing line feed gives the blank line between messages.
      std::string all = m.messages.empty() ? renderMessages({}, width) : "";
      for (std::size_t i = 0; i < m.messages.size(); ++i) {
        const ChatMessage& msg = m.messages[i];
        auto [it, added] = rendered.try_emplace({std::string(msg.role.name()), msg.content, msg.format, width});
        if (added) it->second = renderMessage(msg.role, msg.content, width, msg.format);
        if (i) all.push_back('\n');
        all += it->second;
      }
      full.setContent(all);
      // The reference goes to the bottom after every refresh, so the chat's transcript must also
      // be at the bottom after each content change or resize, or the comparison fails.
      full.gotoBottom();
    };
    refreshFull();
    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE(step);
      switch (pick(12)) {
        case 0:
          m.messages.push_back(randomMessage());
          refreshTranscript(m);
          refreshFull();
          break;
        case 1:  // a streamed chunk
          if (!m.messages.empty()) {
            m.messages.back().content += "\n\nmore **text** " + std::to_string(step);
            markChanged(m, m.messages.back());
          }
          refreshTranscript(m);
          refreshFull();
          break;
        case 2:  // a change in the middle
          if (!m.messages.empty()) {
            ChatMessage& changed = m.messages[pick(m.messages.size())];
            changed.content = texts[pick(texts.size())];
            markChanged(m, changed);
          }
          refreshTranscript(m);
          refreshFull();
          break;
        case 3:  // removals at the end, or all
          // pick returns less than the size, so at least one message goes, and sometimes all of
          // them.
          if (!m.messages.empty()) m.messages.resize(pick(m.messages.size()));
          refreshTranscript(m);
          refreshFull();
          break;
        case 4:  // a new window size
          setWindowSize(m, 20 + static_cast<int>(pick(100)), 8 + static_cast<int>(pick(50)));
          refreshFull();
          break;
        // Only the height changes. The reference keeps its scroll position unless it was following
        // the bottom, and the chat's transcript must do the same.
        case 5: {  // the input grows or shrinks: the transcript's height changes
          m.input.setValue(std::string(pick(6), '\n'));
          const bool following = full.atBottom();
          recalcLayout(m);
          full.setHeight(m.viewport.height());
          if (following) full.gotoBottom();
          break;
        }
        default: {  // scrolling, a key or several
          const tui::KeyMsg key = term::keyFromName(keys[pick(std::size(keys))]);
          for (std::size_t n = 1 + pick(4); n > 0; --n) {
            // The same key goes to both viewports, one to four times.
            scrollTranscript(m, key);
            (void)full.update(key);
          }
          break;
        }
      }
      // ASSERT ends the round at the first difference so that later steps do not pile up failures.
      ASSERT_EQ(m.viewport.view(), full.view());
      ASSERT_EQ(m.viewport.atBottom(), full.atBottom());
    }
  }
}

}  // namespace
}  // namespace chat
