/*
 * Tests formatAxisValue against worked label cases, and checks TimeSeriesChart rendering for row
 * widths and for where a rising line lands. Rows come from view() split on line feeds.
 */
#include "chart/line_chart.h"

#include "style/width.h"

#include <gtest/gtest.h>

namespace chart {
namespace {

// Keeps a trailing empty piece, so a view without a final line feed gives exactly its rows.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(FormatAxisValue, ShowsEnoughDecimalsToTellNeighboursApart) {
  struct Case {
    double value, step, magnitude;
    std::string_view want;
  };
  // 12500 with step 1000 at magnitude 20000 scales to k with a step of 1, so no decimals. -0.001
  // at one decimal prints -0.0 and loses its sign.
  const Case cases[] = {
      {5.1, 0.0667, 5.1, "5.10"}, {4.9, 0.0667, 5.1, "4.90"},   {42, 10, 100, "42"},
      {1.5, 0.5, 2, "1.5"},       {12500, 100, 20000, "12.5k"}, {12500, 1000, 20000, "12k"},
      {2.5e9, 1e8, 3e9, "2.5G"},  {-0.001, 0.1, 1, "0.0"},      {0, 0, 0, "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatAxisValue(c.value, c.step, c.magnitude), c.want);
  }
}

TEST(TimeSeriesChart, EveryRowHasTheChartWidth) {
  for (int width : {20, 36, 76, 188}) {
    SCOPED_TRACE(width);
    // Height 6 means four plot rows plus the time axis row and the label row.
    TimeSeriesChart chart(width, 6);
    chart.setTimeRange(Millis(std::chrono::milliseconds(0)), Millis(std::chrono::milliseconds(3'600'000)));
    chart.setTimeLabelFormatter([](Millis t) { return std::to_string(t.time_since_epoch().count() / 60000); });
    chart.setValueRange(0, 10);
    chart.push({Millis(std::chrono::milliseconds(0)), 0});
    chart.push({Millis(std::chrono::milliseconds(3'600'000)), 10});
    chart.drawAll();
    const auto rows = lines(chart.view());
    ASSERT_EQ(rows.size(), 6u);
    for (const std::string& row : rows) EXPECT_EQ(style::displayWidth(row), width) << row;
  }
}

TEST(TimeSeriesChart, DrawsFromBottomLeftToTopRight) {
  TimeSeriesChart chart(30, 6);
  chart.setTimeRange(Millis(std::chrono::milliseconds(0)), Millis(std::chrono::milliseconds(1000)));
  chart.setValueRange(0, 1);
  chart.push({Millis(std::chrono::milliseconds(0)), 0});
  chart.push({Millis(std::chrono::milliseconds(1000)), 1});
  chart.drawAll();
  const auto rows = lines(style::stripAnsi(chart.view()));
  // Plot rows 0..3: the top row ends with a dot, the bottom row has one right after the axis.
  EXPECT_NE(rows[0].substr(rows[0].size() - 3), " ");
  const std::size_t axis = rows[3].find("┤") != std::string::npos ? rows[3].find("┤") : rows[3].find("│");
  ASSERT_NE(axis, std::string::npos);
  // The axis character is three bytes too; the byte after it begins the first plot cell.
  EXPECT_NE(rows[3].substr(axis + 3, 1), " ");
  EXPECT_NE(rows[4].find("└"), std::string::npos);
}

}  // namespace
}  // namespace chart
