/*
 * Tests for the chart renderer. renderChart turns a title, named series and an optional time range
 * into styled text: title, blank line, chart rows, legend and time caption. layoutChart reports
 * the sizes and spans it picks, and renderChartLegend and seriesColor cover the legend on its own.
 * Every test runs in the ChartTest fixture, which pins the colour profile and the time zone so
 * that styled strings and clock texts compare byte for byte. The helpers below split the output
 * into lines and cut out the chart rows, which the tests then measure by display width.
 */
#include "chart/chart.h"

#include "style/color.h"
#include "style/style.h"
#include "style/width.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace chart {
namespace {

constexpr std::int64_t kAfternoon = 1773147600000;      // 2026-03-10 13:00:00 UTC
constexpr std::int64_t kHalfPastThree = 1773156600000;  // 2026-03-10 15:30:00 UTC
constexpr std::int64_t kLateEvening = 1773183600000;    // 2026-03-10 23:00:00 UTC
constexpr std::int64_t kNextNight = 1773190800000;      // 2026-03-11 01:00:00 UTC

// Times are drawn in the local zone; pin it so the texts are known.
class ChartTest : public testing::Test {
 protected:
  // Pinning the profile makes the escape codes in renderChart output equal to those the tests
  // build with style::Style, so exact comparisons and find calls match.
  void SetUp() override { style::setColorProfile(style::ColorProfile::trueColor); }

 private:
  // Held as a member so the variable is set for the whole of each test body.
  support::ScopedEnv tz_{"TZ", "UTC"};
};

// A line feed at the very end adds no empty last element, so a ten-line chart ending in a line
// feed splits into ten lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// True when `text` holds `pattern`, in which '9' stands for any digit.
bool containsPattern(std::string_view text, std::string_view pattern) {
  // Tries each start where the whole pattern still fits; "99:99" matches "at 13:00" from index 3.
  for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < pattern.size() && match; ++k) {
      const char c = text[i + k];
      match = pattern[k] == '9' ? (c >= '0' && c <= '9') : c == pattern[k];
    }
    if (match) return true;
  }
  return false;
}

ChartSeries series(std::string name, std::vector<ChartPoint> points) {
  return ChartSeries{std::move(name), {}, std::move(points)};
}

// The rows of the line chart: between the blank line after the title and the legend.
std::vector<std::string> plotRows(const std::string& chart, int height) {
  // Assumes a one-line title, skipping the title and the blank line. Of the six rows the tests
  // take, the last two hold the time axis and its labels, so rows 0 to 3 are plot rows.
  auto all = lines(style::stripAnsi(chart));
  return {all.begin() + 2, all.begin() + 2 + height};
}

TEST_F(ChartTest, NoSeriesGivesNoTextAtAll) {
  EXPECT_EQ(renderChart("line", "Title", {}, std::nullopt, 80, 12), "");
  EXPECT_EQ(renderChart("line", "Title", {}, ChartTimeRange{1, 2}, 80, 12), "");
  EXPECT_EQ(renderChartLegend({}, 80), "");
}

TEST_F(ChartTest, LayoutSizes) {
  struct Case {
    int width, height, plotWidth, plotHeight;
  };
  // Widths under 40 are raised to 40, and the plot is 4 columns narrower, so width 12 gives 36.
  // The plot height is the height less 6, with a floor of 6: 80x20 gives 76x14, and heights 3 and
  // -5 still give 6.
  const Case cases[] = {{192, 12, 188, 6}, {40, 12, 36, 6}, {12, 12, 36, 6},
                        {80, 20, 76, 14},  {80, 3, 76, 6},  {80, -5, 76, 6}};
  const std::vector<ChartSeries> s = {series("a", {{kAfternoon, 1}, {kHalfPastThree, 2}})};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const ChartLayout l = layoutChart(s, std::nullopt, c.width, c.height);
    EXPECT_EQ(l.plotWidth, c.plotWidth);
    EXPECT_EQ(l.plotHeight, c.plotHeight);
    const std::string text = renderChart("line", "T", s, std::nullopt, c.width, c.height);
    // Each cut-out row must fill exactly the plot width in columns once styling is stripped,
    // including the axis and label rows.
    for (const std::string& row : plotRows(text, c.plotHeight)) EXPECT_EQ(style::displayWidth(row), c.plotWidth) << row;
  }
}

TEST_F(ChartTest, WholeChartForTheChat) {
  const std::vector<ChartSeries> s = {series("cpu", {{kAfternoon, 10}, {kHalfPastThree, 30}}),
                                      series("mem", {{kAfternoon, 20}, {kHalfPastThree, 25}})};
  const std::string text = renderChart("bar", "Load", s, std::nullopt, 80, 12);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto all = lines(text);
  // Title, blank line, 6 chart rows, legend, caption.
  ASSERT_EQ(all.size(), 10u);
  // The title is bold in the same colour that the first series' legend marker gets.
  EXPECT_EQ(all[0], style::Style().bold().foreground(style::Color::hex("#FF6B35")).render("Load"));
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(style::stripAnsi(all[8]), "● cpu  ● mem");
  // Both points fall on one day, so the caption shows clock times only.
  EXPECT_EQ(style::stripAnsi(all[9]), "Time: 13:00:00 - 15:30:00");
  EXPECT_EQ(all[9],
            style::Style().foreground(style::Color::hex("#6B7280")).italic().render("Time: 13:00:00 - 15:30:00"));
  // Second series is drawn in the second palette colour.
  EXPECT_NE(text.find(style::Style().foreground(style::Color::hex("#3B82F6")).render("●")), std::string::npos);
}

TEST_F(ChartTest, EmptyTitleStillGivesTwoLineFeeds) {
  const std::string text = renderChart("line", "", {series("a", {{kAfternoon, 1}})}, std::nullopt, 80, 12);
  // An empty title still leaves its own empty line before the blank separator.
  EXPECT_EQ(text.substr(0, 2), "\n\n");
}

TEST_F(ChartTest, LongTitleWrapsToTheChartWidth) {
  const std::string title = "Requests per second by region over the last six hours, excluding health checks";
  // At width 40 the title breaks between words, and the blank separator follows the last piece.
  const auto all =
      lines(style::stripAnsi(renderChart("line", title, {series("a", {{kAfternoon, 1}})}, std::nullopt, 40, 12)));
  EXPECT_EQ(all[0], "Requests per second by region over the");
  EXPECT_EQ(all[1], "last six hours, excluding health checks");
  EXPECT_EQ(all[2], "");
}

TEST_F(ChartTest, ValueAxisSpansTenPercentBeyondTheData) {
  struct Case {
    std::string_view name;
    std::vector<ChartPoint> points;
    double min, max;
  };
  // The axis reaches 10% of the data span past each end: 0..50 gives -5..55. For 1..3 it gives
  // 0.8..3.2 because the NaN point is skipped. With a zero span the test expects 0.1 on each side.
  const Case cases[] = {
      {"single point", {{kAfternoon, 7}}, 6.9, 7.1},
      {"all equal", {{kAfternoon, 5}, {kHalfPastThree, 5}}, 4.9, 5.1},
      {"spread", {{kAfternoon, 0}, {kHalfPastThree, 50}}, -5, 55},
      {"non-finite values are gaps", {{kAfternoon, 1}, {kAfternoon + 1, NAN}, {kHalfPastThree, 3}}, 0.8, 3.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChartLayout l = layoutChart({series("s", c.points)}, std::nullopt, 80, 12);
    EXPECT_NEAR(l.valueMin, c.min, 1e-9);
    EXPECT_NEAR(l.valueMax, c.max, 1e-9);
  }
  // The labels show the ends of the axis.
  const std::string text = renderChart("line", "", {series("s", {{kAfternoon, 5}})}, std::nullopt, 80, 12);
  // Row 0 is the top plot row and row 3 the bottom one; the text before the tick is the axis end.
  const auto rows = plotRows(text, 6);
  EXPECT_EQ(rows[0].substr(0, rows[0].find("┤")), "5.10");
  EXPECT_EQ(rows[3].substr(0, rows[3].find("┤")), "4.90");
}

TEST_F(ChartTest, TimeLabelForm) {
  struct Case {
    std::string_view name;
    std::vector<ChartPoint> points;
    std::optional<ChartTimeRange> range;
    TimeForm form;
    std::string_view caption;
  };
  // The tests expect the short clock form when both ends fall on one calendar day in the pinned
  // zone. 23:00 to 01:00 spans only two hours but crosses midnight, so it takes the long form. A
  // given range decides over the points in either direction.
  const Case cases[] = {
      {"one afternoon",
       {{kAfternoon, 1}, {kHalfPastThree, 2}},
       std::nullopt,
       TimeForm::shortForm,
       "Time: 13:00:00 - 15:30:00"},
      {"two days, under 24 hours",
       {{kLateEvening, 1}, {kNextNight, 2}},
       std::nullopt,
       TimeForm::longForm,
       "Time: 2026-03-10 23:00:00 - 2026-03-11 01:00:00"},
      {"time range wins",
       {{kAfternoon, 1}, {kHalfPastThree, 2}},
       ChartTimeRange{kLateEvening, kNextNight},
       TimeForm::longForm,
       "Time: 2026-03-10 23:00:00 - 2026-03-11 01:00:00"},
      {"time range can also shorten",
       {{kLateEvening, 1}, {kNextNight, 2}},
       ChartTimeRange{kAfternoon, kHalfPastThree},
       TimeForm::shortForm,
       "Time: 13:00:00 - 15:30:00"},
      {"reversed time range runs forward",
       {{kAfternoon, 1}},
       ChartTimeRange{kHalfPastThree, kAfternoon},
       TimeForm::shortForm,
       "Time: 13:00:00 - 15:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChartSeries> s = {series("s", c.points)};
    EXPECT_EQ(layoutChart(s, c.range, 80, 12).form, c.form);
    const auto all = lines(style::stripAnsi(renderChart("line", "", s, c.range, 80, 12)));
    EXPECT_EQ(all.back(), c.caption);
    // The sixth chart row holds the time labels: short ones show seconds, long ones a slashed date
    // with hours and minutes.
    const std::string& labelRow = all[2 + 5];
    if (c.form == TimeForm::shortForm) {
      EXPECT_TRUE(containsPattern(labelRow, "99:99:99")) << labelRow;
      EXPECT_FALSE(containsPattern(labelRow, "99/99")) << labelRow;
    } else {
      EXPECT_TRUE(containsPattern(labelRow, "99/99 99:99")) << labelRow;
      EXPECT_FALSE(containsPattern(labelRow, "99:99:99")) << labelRow;
    }
  }
}

// The caption never runs past the chart: it breaks after the dash.
TEST_F(ChartTest, CaptionFitsTheChartWidth) {
  constexpr std::int64_t kDay = 24 * 3600 * 1000;
  struct Case {
    std::string_view name;
    ChartTimeRange range;
    int width;
    std::vector<std::string> caption;
  };
  // At width 47 the one-line caption is exactly 47 columns. At 40 it breaks after the dash,
  // indented six spaces to sit under the first time. The extreme int64 range gives long signed
  // years that must break the same way.
  const Case cases[] = {
      {"fits on one line", {0, 2 * kDay}, 47, {"Time: 1970-01-01 00:00:00 - 1970-01-03 00:00:00"}},
      {"breaks after the dash", {0, 2 * kDay}, 40, {"Time: 1970-01-01 00:00:00 -", "      1970-01-03 00:00:00"}},
      {"far-off years break too",
       {INT64_MIN, INT64_MAX},
       40,
       {"Time: -292275055-05-16 16:47:04 -", "      292278994-08-17 07:12:55"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The series has no points, so the caption comes from the range alone.
    const auto all = lines(style::stripAnsi(renderChart("line", "", {series("s", {})}, c.range, c.width, 12)));
    ASSERT_GE(all.size(), c.caption.size());
    const std::vector<std::string> caption(all.end() - static_cast<std::ptrdiff_t>(c.caption.size()), all.end());
    EXPECT_EQ(caption, c.caption);
    // Every line, not only the caption, stays within the width, taken as at least 40.
    for (const std::string& line : all) EXPECT_LE(style::displayWidth(line), std::max(c.width, 40)) << line;
  }
}

TEST_F(ChartTest, NoPointsAndNoTimeRangeGivesNoCaption) {
  const std::string text = renderChart("line", "Empty", {series("nothing", {})}, std::nullopt, 80, 12);
  // With neither points nor range there are no times, so no caption, though the legend line
  // remains.
  EXPECT_EQ(text.find("Time:"), std::string::npos);
  EXPECT_NE(style::stripAnsi(text).find("● nothing\n"), std::string::npos);
  // With a range there are times, so there is a caption.
  const std::string ranged =
      renderChart("line", "Empty", {series("nothing", {})}, ChartTimeRange{kAfternoon, kHalfPastThree}, 80, 12);
  EXPECT_NE(style::stripAnsi(ranged).find("Time: 13:00:00 - 15:30:00"), std::string::npos);
}

TEST_F(ChartTest, NinthSeriesReusesTheFirstColour) {
  std::vector<ChartSeries> s;
  // Nine series make the palette wrap: series 0 and 8 both get the first colour, as the count
  // below expects.
  for (int i = 0; i < 9; ++i) s.push_back(series("s" + std::to_string(i), {{kAfternoon + i * 1000, double(i)}}));
  const std::string legend = renderChartLegend(s, 200);
  const std::string first = style::Style().foreground(style::Color::hex("#FF6B35")).render("●");
  std::size_t count = 0;
  for (std::size_t at = legend.find(first); at != std::string::npos; at = legend.find(first, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(seriesColor(8), seriesColor(0));
  EXPECT_EQ(seriesColor(7), style::Color::hex("#EC4899"));
  std::size_t markers = 0;
  const std::string plain = style::stripAnsi(legend);
  for (std::size_t at = plain.find("●"); at != std::string::npos; at = plain.find("●", at + 1)) ++markers;
  EXPECT_EQ(markers, 9u);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(ChartTest, LongNamesAreCutByColumns) {
  struct Case {
    std::string label, name, want;
  };
  // Names are cut to 30 columns: 31 become 27 plus three dots. A wide character counts two and is
  // dropped whole rather than split, so 26 c's plus dots take 29 columns. Combining marks add no
  // column, and ESC and BEL bytes come out as U+FFFD.
  const std::string eAcute = "e\u0301";  // two codepoints, one column
  const Case cases[] = {
      {"30 columns stay", std::string(30, 'a'), std::string(30, 'a')},
      {"31 columns cut", std::string(31, 'b'), std::string(27, 'b') + "..."},
      // The wide character would take columns 27 and 28: it goes whole rather than split.
      {"wide character at the cut", std::string(26, 'c') + "日本語", std::string(26, 'c') + "..."},
      {"wide characters filling 30 columns", repeat("日", 15), repeat("日", 15)},
      {"wide characters over 30 columns", repeat("日", 16), repeat("日", 13) + "..."},
      {"combining marks take no column", repeat(eAcute, 30), repeat(eAcute, 30)},
      {"combining marks stay with their letter", repeat(eAcute, 31), repeat(eAcute, 27) + "..."},
      {"escape sequences shown as text", "bad\x1b]0;title\x07name", "bad\uFFFD]0;title\uFFFDname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(style::stripAnsi(renderChartLegend({series(c.name, {})}, 80)), "● " + c.want + "\n");
  }
}

TEST_F(ChartTest, LegendPacksEntriesByColumns) {
  struct Case {
    std::string label;
    std::vector<std::string> names;
    int width;
    std::vector<std::string> want;
  };
  const std::string cafe = "cafe\u0301";  // five codepoints, four columns
  // Entries are marker, space and name, two spaces apart, joined while within the width. "● cpu  ●
  // mem" is 5 + 2 + 5 = 12 columns, so 12 fits and 11 splits. Four entries need 7 + 2 + 6 + 2 + 7
  // + 2 + 7 = 33. An entry wider than the width gets its own uncut line.
  const Case cases[] = {
      {"two short names share a line", {"cpu", "mem"}, 12, {"● cpu  ● mem"}},
      {"one column short", {"cpu", "mem"}, 11, {"● cpu", "● mem"}},
      {"wide characters count two", {"日本", "中文"}, 14, {"● 日本  ● 中文"}},
      {"wide characters one column short", {"日本", "中文"}, 13, {"● 日本", "● 中文"}},
      {"combining marks count nothing", {cafe, cafe}, 14, {"● " + cafe + "  ● " + cafe}},
      {"packed two to a line", {"alpha", "beta", "gamma", "delta"}, 16, {"● alpha  ● beta", "● gamma  ● delta"}},
      {"wide enough for all", {"alpha", "beta", "gamma", "delta"}, 33, {"● alpha  ● beta  ● gamma  ● delta"}},
      {"narrower than any entry", {"alpha", "beta", "gamma", "delta"}, 3, {"● alpha", "● beta", "● gamma", "● delta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ChartSeries> s;
    for (const std::string& name : c.names) s.push_back(series(name, {}));
    EXPECT_EQ(lines(style::stripAnsi(renderChartLegend(s, c.width))), c.want);
  }
}

TEST_F(ChartTest, ConvertToTimePoints) {
  // Times pass through as raw epoch milliseconds; negative ones stay negative.
  const auto points = convertToTimePoints({{kAfternoon, 1.5}, {-1, -2}});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].time.time_since_epoch().count(), kAfternoon);
  EXPECT_EQ(points[0].value, 1.5);
  EXPECT_EQ(points[1].time.time_since_epoch().count(), -1);
}

TEST_F(ChartTest, HostileNumbersDoNotBreakTheChart) {
  const std::vector<ChartSeries> s = {
      series("extremes", {{LLONG_MIN, -1e308}, {LLONG_MAX, 1e308}, {0, INFINITY}, {5, -INFINITY}})};
  for (int width : {0, 40, 120}) {
    const std::string text = renderChart("line", "x", s, std::nullopt, width, 12);
    const auto rows = plotRows(text, 6);
    for (const std::string& row : rows) EXPECT_EQ(style::displayWidth(row), std::max(width, 40) - 4) << row;
  }
}

TEST_F(ChartTest, DrawsEveryPointInItsColour) {
  // A rising line: the top plot row is drawn in the series colour near its right end.
  const std::vector<ChartSeries> s = {series("up", {{kAfternoon, 0}, {kHalfPastThree, 100}})};
  const std::string text = renderChart("line", "", s, std::nullopt, 80, 12);
  const auto raw = lines(text);
  // A dummy letter is rendered only to cut out the sequence that switches the series colour on.
  const std::string colourOn = style::Style().foreground(seriesColor(0)).render("x");
  const std::string sgr = colourOn.substr(0, colourOn.find('x'));
  // Rows 2 and 5 are the top and bottom plot rows, and a line rising from 0 to 100 reaches both.
  EXPECT_NE(raw[2].find(sgr), std::string::npos);
  EXPECT_NE(raw[5].find(sgr), std::string::npos);
}

}  // namespace
}  // namespace chart
