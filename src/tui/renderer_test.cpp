/*
 * Checks the renderer by feeding its output into the test terminal emulator and comparing the
 * resulting grid with what each view should show. The fixture pairs a 20x5 screen with a renderer
 * of the same size, and tests that need a fresh pair per case build their own. Calling clearRecord
 * between two renders isolates the second frame's bytes, write count and per-row print counts,
 * which is how writing only the changed lines is checked.
 */
#include "tui/renderer.h"

#include "style/width.h"
#include "tui/testing/vt_screen.h"

#include <gtest/gtest.h>

namespace tui {
namespace {

using testing::VtScreen;

class RendererTest : public ::testing::Test {
 protected:
  RendererTest() : screen_(20, 5), renderer_(screen_, {20, 5}) {}
  void render(std::string_view view) { ASSERT_TRUE(renderer_.render(view).has_value()); }
  VtScreen screen_;
  Renderer renderer_;
};

TEST_F(RendererTest, FirstFramePaintsEverything) {
  render("one\ntwo\nthree");
  // Five rows with trailing blanks dropped, so the two rows the view leaves empty appear as two
  // trailing empty lines.
  EXPECT_EQ(screen_.text(), "one\ntwo\nthree\n\n");
}

TEST_F(RendererTest, WritesOnlyChangedLines) {
  render("one\ntwo\nthree");
  screen_.clearRecord();
  render("one\nTWO\nthree");
  EXPECT_EQ(screen_.text(), "one\nTWO\nthree\n\n");
  // A count of zero means the renderer sent no characters to that row, not merely that the row's
  // text stayed the same.
  EXPECT_EQ(screen_.rowPrints(0), 0);
  EXPECT_GT(screen_.rowPrints(1), 0);
  EXPECT_EQ(screen_.rowPrints(2), 0);
}

TEST_F(RendererTest, UnchangedViewWritesNothing) {
  render("same");
  screen_.clearRecord();
  render("same");
  // Counts calls to write, so this passes only if render skips the write when its frame is empty.
  EXPECT_EQ(screen_.writes(), 0);
}

TEST_F(RendererTest, ShrinkingLeavesNoStrayCharacters) {
  struct Case {
    std::string_view name, first, second;
  };
  const Case cases[] = {
      {"shorter line", "a long line here\nb", "short\nb"},
      {"fewer lines", "1\n2\n3\n4\n5", "1\n2"},
      {"empty view", "x\ny", ""},
      {"styled to plain", "\x1b[41mredbackground\x1b[0m", "plain"},
      {"wide to narrow", "日本語日本語", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VtScreen screen(20, 5);
    Renderer r(screen, {20, 5});
    ASSERT_TRUE(r.render(c.first).has_value());
    ASSERT_TRUE(r.render(c.second).has_value());
    // Expected screen: the second view without its escapes, padded with newlines to five rows; for
    // "1\n2" that is 2 lines plus 3 newlines, giving "1\n2\n\n\n".
    std::string want = style::stripAnsi(c.second);
    int lines = 1 + static_cast<int>(std::count(want.begin(), want.end(), '\n'));
    for (int i = lines; i < 5; ++i) want += "\n";
    EXPECT_EQ(screen.text(), want);
  }
}

TEST_F(RendererTest, ClipsToWindow) {
  // Too tall: the last lines show. Too wide: cut, never wrapped.
  render("1\n2\n3\n4\n5\n6\n7");
  // Seven lines in five rows keep 3 to 7; every row is filled, so there are no trailing newlines.
  EXPECT_EQ(screen_.text(), "3\n4\n5\n6\n7");
  render("0123456789012345678901234\n日本語日本語日本語日本語日本語");
  // Each of these characters takes two columns, so 10 of them fill the 20 columns; the three rows
  // left over from the previous frame are erased.
  EXPECT_EQ(screen_.text(), "01234567890123456789\n日本語日本語日本語日\n\n\n");
}

TEST_F(RendererTest, ResizeRepaintsEverything) {
  render("aaaa\nbbbb\ncccc");
  screen_.resize(10, 3);
  renderer_.setSize({10, 3});
  screen_.clearRecord();
  render("aaaa\nbbbb\ncccc");
  EXPECT_EQ(screen_.text(), "aaaa\nbbbb\ncccc");
  // The emulator keeps the old content after a resize, so only a repaint forced by setSize makes
  // every row count a print.
  for (int i = 0; i < 3; ++i) EXPECT_GT(screen_.rowPrints(i), 0);
}

TEST_F(RendererTest, SynchronizedOutputOnlyWhenEnabled) {
  render("a");
  EXPECT_EQ(screen_.written().find("\x1b[?2026h"), std::string::npos);
  renderer_.setSynchronized(true);
  screen_.clearRecord();
  render("b");
  const std::string out = screen_.written();
  // rfind with position 0 matches only at the start, so the frame must begin with the
  // synchronized-output mark.
  EXPECT_EQ(out.rfind("\x1b[?2026h", 0), 0u);
  EXPECT_TRUE(out.ends_with("\x1b[?2026l"));
}

}  // namespace
}  // namespace tui

namespace tui {
namespace {

// Each case checks both the visible row and the raw bytes, because the emulator ignores some
// sequences that a real terminal would act on.
TEST(RendererSafety, OnlyStylesAndLinksReachTheTerminal) {
  struct Case {
    std::string_view name, line, screen;
    std::string_view mustNotWrite;
  };
  const Case cases[] = {
      {"clear screen", "a\x1b[2Jb", "ab", "\x1b[2J"},
      {"cursor move", "a\x1b[5;5Hb", "ab", "\x1b[5;5H"},
      {"clipboard write", "a\x1b]52;c;aGk=\ab", "ab", "\x1b]52"},
      {"title", "\x1b]0;owned\x1b\\x", "x", "\x1b]0"},
      {"carriage return and bell", "abc\rX\a", "abcX", "\r"},
      {"tab to next stop", "ab\tc", "ab      c", "\t"},
      {"private mode", "\x1b[?1049lz", "z", "\x1b[?1049l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VtScreen screen(20, 2);
    Renderer r(screen, {20, 2});
    ASSERT_TRUE(r.render(c.line).has_value());
    EXPECT_EQ(screen.row(0), c.screen);
    EXPECT_EQ(screen.written().find(c.mustNotWrite), std::string::npos);
  }
  VtScreen screen(20, 2);
  Renderer r(screen, {20, 2});
  ASSERT_TRUE(r.render("\x1b[1;38;2;1;2;3mstyled\x1b[0m \x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\").has_value());
  EXPECT_NE(screen.written().find("\x1b[1;38;2;1;2;3m"), std::string::npos);
  EXPECT_NE(screen.written().find("\x1b]8;;http://x\x1b\\"), std::string::npos);
  // The emulator ignores SGR and OSC sequences, so only the text remains visible.
  EXPECT_EQ(screen.row(0), "styled link");
}

}  // namespace
}  // namespace tui
