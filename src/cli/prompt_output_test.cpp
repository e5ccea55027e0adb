/*
 * Tests for the prompt command's text output. renderResponse is checked for Markdown blocks,
 * charts, width and the removal of server control codes; TerminalOutput is checked for escaping
 * per stream; StatusLine is checked through its static render and live on a pipe standing in for a
 * terminal. Each test sets the styling layer's colour profile first, because the renderer's escape
 * codes depend on it. Tests that compare text strip those codes with style::stripAnsi.
 */
#include "cli/prompt_output.h"

#include "style/color.h"
#include "style/width.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits on every line feed and keeps empty pieces, so "a\nb\n" gives "a", "b" and "". When find
// returns npos, npos - start still reaches past the end, so substr takes the rest.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The escape sequences a reply could use against the terminal; the renderer's own
// colours (CSI ... m) are the only ones allowed through.
bool onlyColourSequences(const std::string& text) {
  // Every escape must open a sequence of '[', then digits and semicolons, closed by 'm'. A bare
  // escape at the end, an operating-system command or a cursor move all fail.
  for (std::size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '[') return false;
    std::size_t end = at + 2;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
    if (end >= text.size() || text[end] != 'm') return false;
  }
  return true;
}

const std::string kChart =
    R"({"chartType":"line","title":"CPU usage","series":[{"name":"web-1","points":[{"ts":1700000000000,"v":1},)"
    R"({"ts":1700000060000,"v":3},{"ts":1700000120000,"v":2}]}]})";

TEST(RenderResponse, MarkdownBlocksAndChartsAtTheWidth) {
  style::setColorProfile(style::ColorProfile::trueColor);
  const std::vector<std::string> texts = {"Hello, **bold** answer.", "You asked:\n\n> why?",
                                          "```sh\nls -l\necho done\n```"};
  // Of the three chart records only kChart decodes with a series: the second is not JSON and the
  // third has no series, so its title must not appear.
  const std::string out = renderResponse(texts, {kChart, "not json", R"({"title":"empty"})"}, 60);
  const std::string plain = style::stripAnsi(out);
  // Each text a block of its own; emphasis rendered, not marked.
  EXPECT_THAT(plain, HasSubstr("Hello, bold answer.\n\n"));
  EXPECT_THAT(plain, Not(HasSubstr("**")));
  EXPECT_THAT(plain, Not(HasSubstr("answer. You asked")));
  // Code keeps its lines; the fences are gone.
  const auto rows = lines(plain);
  const auto row = [&](std::string_view text) {
    return std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != r.npos; });
  };
  ASSERT_NE(row("ls -l"), rows.end()) << plain;
  // The rows must be consecutive: the code block keeps its line feed instead of being reflowed
  // into one paragraph.
  EXPECT_EQ(row("echo done"), row("ls -l") + 1) << plain;
  EXPECT_THAT(plain, Not(HasSubstr("```")));
  // The one chart that decodes and has a series, in braille, after an empty line.
  EXPECT_THAT(plain, HasSubstr("\n\nCPU usage"));
  EXPECT_THAT(plain, HasSubstr("● web-1"));
  bool braille = false;  // U+2801..U+28FF: dots drawn
  // Looks at the two bytes after each 0xE2 lead byte and counts a braille cell other than the
  // blank one, so a chart made only of empty cells fails.
  for (std::size_t at = plain.find('\xE2'); at != std::string::npos && at + 2 < plain.size();
       at = plain.find('\xE2', at + 1)) {
    const auto b1 = static_cast<unsigned char>(plain[at + 1]), b2 = static_cast<unsigned char>(plain[at + 2]);
    braille |= b1 >= 0xA0 && b1 <= 0xA3 && !(b1 == 0xA0 && b2 == 0x80);
  }
  EXPECT_TRUE(braille) << plain;
  EXPECT_THAT(plain, Not(HasSubstr("empty")));
  EXPECT_FALSE(out.ends_with('\n'));
  EXPECT_FALSE(out.starts_with('\n'));
  // This is checked on the styled output, so each line's width as style::displayWidth counts it
  // must stay within 60, for text and chart alike.
  for (const std::string& line : lines(out)) EXPECT_LE(style::displayWidth(line), 60) << line;
}

TEST(RenderResponse, ServerControlCodesNeverReachTheTerminal) {
  style::setColorProfile(style::ColorProfile::trueColor);
  // The same text goes through as plain text and inside a code span; both must leave no escape but
  // the renderer's colours, with ESC and BEL shown as their pictures.
  const std::string hostile =
      "title\x1b]2;owned\x07 hidden\x1b[8m text\x1b[0m and \x9b"
      "31m C1";
  for (const std::string& out : {renderResponse({hostile}, {}, 80), renderResponse({"`" + hostile + "`"}, {}, 80)}) {
    EXPECT_TRUE(onlyColourSequences(out)) << out;
    EXPECT_THAT(out, HasSubstr("␛]2;owned␇"));
    EXPECT_THAT(out, Not(HasSubstr("\x07")));
  }
  // Only standard output is a terminal here, so forStdout escapes while forStderr passes the bytes
  // through; tab and line feed are kept on the terminal side.
  TerminalOutput terminal{.stdoutTerminal = true, .stderrTerminal = false};
  EXPECT_EQ(terminal.forStdout("a\x1b[2Jb\tc\n"), "a␛[2Jb\tc\n");
  EXPECT_EQ(terminal.forStderr("a\x1b[2Jb"), "a\x1b[2Jb") << "a pipe gets the bytes as they came";
}

TEST(RenderResponse, NothingToShow) {
  EXPECT_EQ(renderResponse({}, {}, 80), "");
  // A chart with an empty series list adds nothing, not even the separating empty line.
  EXPECT_EQ(renderResponse({}, {R"({"series":[]})"}, 80), "");
}

TEST(StatusLine, ShowsSpinnerStatusAndSeconds) {
  style::setColorProfile(style::ColorProfile::noColor);
  struct Case {
    std::string status;
    std::chrono::milliseconds elapsed;
    int width;
    std::string want;
  };
  // The width-10 case shows the cut at 9 cells, with the ellipsis taking the last one. Seconds are
  // whole and truncated, so 2300ms shows 2s and 100ms shows 0s. A tool name is escaped like any
  // other server text.
  const Case cases[] = {
      {"working", 0ms, 80, "⣾  Working... 0s"},
      {"thinking", 2300ms, 80, "⣷  Thinking... 2s"},
      {"tool:search_logs", 12000ms, 80, "⣾  Using search_logs... 12s"},
      {"tool:evil\x1b]2;x\x07", 0ms, 80, "⣾  Using evil␛]2;x␇... 0s"},
      {"approved", 100ms, 80, "⣽  Approved, continuing... 0s"},
      {"working", 0ms, 10, "⣾  Worki…"},
      {"submitted", 0ms, 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(style::stripAnsi(StatusLine::render(c.status, c.elapsed, c.width)), c.want);
  }
}

// Everything the line wrote to a pipe, read until the writer side is closed.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(StatusLine, DrawsInPlaceAndGetsOutOfTheWay) {
  style::setColorProfile(style::ColorProfile::noColor);
  int fds[2];
  // The pipe stands in for the terminal; the temporary file takes the lines written above the
  // status line.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::FILE* above = std::tmpfile();
  ASSERT_NE(above, nullptr);
  const auto start = std::chrono::steady_clock::now();
  {
    StatusLine status(fds[1]);
    status.setStatus("tool:query");
    status.setStatus("submitted");  // not shown by the chat: the tool stays
    // Wait for the first drawing; then let a few more ticks pass.
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    // Waits up to five seconds for the first tick to write anything.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    while (std::chrono::steady_clock::now() - start < 350ms) std::this_thread::sleep_for(50ms);
    status.write(above, "Using tool: query\n");
    status.hide();
    status.stop();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fds[1]);
  const std::string drawn = drain(fds[0]);
  ::close(fds[0]);

  EXPECT_TRUE(drawn.starts_with("\r")) << drawn;
  EXPECT_THAT(style::stripAnsi(drawn), HasSubstr("  Using query... 0s"));
  EXPECT_THAT(drawn, HasSubstr("0s\x1b[0m\x1b[K")) << "each drawing clears what an older line left";
  EXPECT_TRUE(drawn.ends_with("\r\x1b[K")) << "the line is erased when it stops";
  // At most one drawing per 100 ms.
  int draws = 0;
  for (std::size_t at = drawn.find("Using query"); at != std::string::npos; at = drawn.find("Using query", at + 1))
    ++draws;
  EXPECT_GE(draws, 1);
  // The rate limit is elapsed milliseconds over 100, plus one: 420ms of life allows at most 5
  // drawings.
  EXPECT_LE(draws, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100 + 1);
  std::rewind(above);
  char buf[64] = {};
  // Text written through write() reaches its own stream unchanged, and none of the status line
  // lands there.
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, above)), "Using tool: query\n");
  std::fclose(above);
}

}  // namespace
}  // namespace cli
