#include "chart/braille_canvas.h"

#include <gtest/gtest.h>

#include <climits>

namespace chart {
namespace {

TEST(BrailleCanvas, MapsDotsToBrailleBits) {
  struct Case {
    int x, y;
    char32_t want;
  };
  const Case cases[] = {{0, 0, 0x2801}, {0, 1, 0x2802}, {0, 2, 0x2804}, {0, 3, 0x2840},
                        {1, 0, 0x2808}, {1, 1, 0x2810}, {1, 2, 0x2820}, {1, 3, 0x2880}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    BrailleCanvas canvas(1, 1);
    canvas.setDot(c.x, c.y, 3);
    EXPECT_EQ(canvas.cellRune(0, 0), c.want);
    EXPECT_EQ(canvas.cellColor(0, 0), 3);
  }
}

TEST(BrailleCanvas, RowTextUsesSpacesForEmptyCells) {
  BrailleCanvas canvas(3, 2);
  canvas.setDot(2, 4);  // column 1, row 1, top-left dot
  EXPECT_EQ(canvas.rowText(0), "   ");
  EXPECT_EQ(canvas.rowText(1), " \u2801 ");
  canvas.setDot(99, 99);  // outside: ignored
  canvas.setDot(-1, 0);
  EXPECT_EQ(canvas.rowText(0), "   ");
}

TEST(BrailleCanvas, LineIsConnected) {
  BrailleCanvas canvas(10, 3);  // 20 x 12 dots
  canvas.drawLine(0, 11, 19, 0);
  EXPECT_TRUE(canvas.dot(0, 11));
  EXPECT_TRUE(canvas.dot(19, 0));
  // Every column of dots between the ends has a dot (the line is steeper than flat).
  for (int x = 0; x < 20; ++x) {
    bool any = false;
    for (int y = 0; y < 12; ++y) any = any || canvas.dot(x, y);
    EXPECT_TRUE(any) << "column " << x;
  }
}

TEST(BrailleCanvas, ClipsFarAwayEndsWithoutWalkingThem) {
  BrailleCanvas canvas(4, 1);  // 8 x 4 dots
  // Horizontal line through the middle from very far left to very far right.
  canvas.drawLine(-1e15, 2, 1e15, 2);
  for (int x = 0; x < 8; ++x) EXPECT_TRUE(canvas.dot(x, 2)) << x;
  // Entirely outside, and non-finite input: nothing drawn, no hang.
  BrailleCanvas other(4, 1);
  other.drawLine(-100, -100, -50, -10);
  other.drawLine(0, 0, std::numeric_limits<double>::infinity(), 3);
  other.drawLine(0, 0, std::numeric_limits<double>::quiet_NaN(), 3);
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(other.cellEmpty(c, 0));
}

TEST(BrailleCanvas, EmptyCanvasIgnoresEverything) {
  BrailleCanvas canvas(0, -3);
  canvas.setDot(0, 0);
  canvas.drawLine(0, 0, 5, 5);
  EXPECT_EQ(canvas.rowText(0), "");
  EXPECT_EQ(canvas.cellColor(0, 0), -1);
}

}  // namespace
}  // namespace chart
