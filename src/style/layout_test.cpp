/*
 * Checks block joining, padding and size. The CJK characters count as two cells each and the
 * escape sequences as none.
 */
#include "style/layout.h"

#include <gtest/gtest.h>

namespace style {
namespace {

TEST(Layout, JoinHorizontalFillsShorterBlocks) {
  EXPECT_EQ(joinHorizontal(VAlign::top, {"a\nbb\nc", "XX"}), "a XX\nbb  \nc   ");
  EXPECT_EQ(joinHorizontal(VAlign::bottom, {"a\nb\nc", "日"}), "a  \nb  \nc日");
  EXPECT_EQ(joinHorizontal(VAlign::middle, {"a\nb\nc", "X"}), "a \nbX\nc ");
}

TEST(Layout, JoinVerticalAligns) {
  EXPECT_EQ(joinVertical(Align::left, {"abc", "d"}), "abc\nd  ");
  EXPECT_EQ(joinVertical(Align::right, {"abc", "d"}), "abc\n  d");
  EXPECT_EQ(joinVertical(Align::center, {"abcde", "d"}), "abcde\n  d  ");
}

TEST(Layout, BlockSize) {
  // The trailing newline counts as a last, empty line, so the height is 3.
  EXPECT_EQ(blockWidth("ab\n日本語\n"), 6);
  EXPECT_EQ(blockHeight("ab\n日本語\n"), 3);
  EXPECT_EQ(padRight("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");
}

}  // namespace
}  // namespace style
