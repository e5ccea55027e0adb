#include "tui/widgets/viewport.h"

#include <gtest/gtest.h>

namespace tui::widgets {
namespace {

std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "\n" : "") + std::to_string(i);
  return out;
}

TEST(Viewport, ShowsExactlyItsHeight) {
  Viewport v(5, 3);
  v.setContent("a\nb");
  EXPECT_EQ(v.view(), "a\nb\n");
  v.setContent("0123456789\nx");
  EXPECT_EQ(v.view(), "01234\nx\n");
}

TEST(Viewport, ScrollsOnItsKeysWithinBounds) {
  Viewport v(10, 4);
  v.setContent(numbered(20));
  struct Step {
    std::string_view key;
    int want;
  };
  const Step steps[] = {
      {"up", 0},    {"down", 1},  {"pgdown", 5},  {"ctrl+d", 7}, {"end", 16},
      {"down", 16}, {"pgup", 12}, {"ctrl+u", 10}, {"home", 0},   {"a", 0},
  };
  for (const Step& s : steps) {
    v.update(Msg(term::keyFromName(s.key)));
    EXPECT_EQ(v.yOffset(), s.want) << s.key;
  }
  v.gotoBottom();
  EXPECT_TRUE(v.atBottom());
  EXPECT_EQ(v.view(), "17\n18\n19\n20");
}

TEST(Viewport, OffsetStaysClampedWhenContentOrHeightChanges) {
  Viewport v(10, 4);
  v.setContent(numbered(20));
  v.setYOffset(100);
  EXPECT_EQ(v.yOffset(), 16);
  v.setYOffset(-3);
  EXPECT_EQ(v.yOffset(), 0);
  v.gotoBottom();
  v.setContent(numbered(6));
  EXPECT_EQ(v.yOffset(), 2);
  v.setHeight(10);
  EXPECT_EQ(v.yOffset(), 0);
  EXPECT_TRUE(v.atBottom());
}

TEST(Viewport, StylesOpenAcrossLinesStayOnEachLine) {
  Viewport v(10, 1);
  v.setContent("\x1b[1mbold\nstill bold\x1b[0m");
  v.setYOffset(1);
  EXPECT_EQ(v.view(), "\x1b[1mstill bold\x1b[0m");
}

TEST(Viewport, SetContentFromReplacesOnlyTheTail) {
  Viewport v(10, 20);
  v.setContent("a\nb\nc");
  v.setContentFrom(1, "x\ny\n");
  Viewport whole(10, 20);
  whole.setContent("a\nx\ny\n");
  EXPECT_EQ(v.totalLines(), 4);
  EXPECT_EQ(v.view(), whole.view());

  v.setContentFrom(99, "z");  // past the end: appended
  EXPECT_EQ(v.totalLines(), 5);
  v.setContentFrom(-1, "only");  // before the start: everything replaced
  EXPECT_EQ(v.totalLines(), 1);

  // The offset stays within the new, shorter content.
  Viewport tall(10, 2);
  tall.setContent(numbered(10));
  tall.gotoBottom();
  tall.setContentFrom(2, "x");
  EXPECT_EQ(tall.yOffset(), 1);
  EXPECT_EQ(tall.view(), "2\nx");
}

}  // namespace
}  // namespace tui::widgets
