#pragma once
// Inline time-series charts for the chat transcript: title, braille line chart, legend and
// time caption, as one block of styled text.
#include "chart/chart_data.h"
#include "chart/line_chart.h"
#include "style/color.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chart {

// Colour of the series at `index`: eight colours, repeated.
style::Color seriesColor(std::size_t index);

// The chart as text, ending with a line feed; empty when there are no series. The chart
// is max(width, 40) columns wide (the time caption breaks after its dash to fit) and its plot (axes and labels
// included) 4 columns narrower and max(height, 10) - 6 rows (at least 6) high. `chartType` is not used: every chart is
// a time-series line chart.
std::string renderChart(std::string_view chartType, std::string_view title, const std::vector<ChartSeries>& series,
                        const std::optional<ChartTimeRange>& timeRange, int width, int height);
std::string renderChart(const ChartData& data, int width, int height);

// One entry per series, a coloured "●" and its name (one wider than 30 columns cut to 27
// and "..."), on one line when it fits in `width` columns and packed into several lines
// otherwise; ends with a line feed. Empty when there are no series.
std::string renderChartLegend(const std::vector<ChartSeries>& series, int width);

// The points as (time, value) pairs for the line chart.
std::vector<TimePoint> convertToTimePoints(const std::vector<ChartPoint>& points);

// How times are written: HH:MM:SS within one day, dates added otherwise.
enum class TimeForm { shortForm, longForm };

// What renderChart works out before drawing.
struct ChartLayout {
  int width = 0;        // columns of the whole block (title, legend)
  int plotWidth = 0;    // columns of the line chart, axes and labels included
  int plotHeight = 0;   // rows of the line chart, axes and labels included
  double valueMin = 0;  // visible value span
  double valueMax = 0;
  bool hasTimes = false;  // earliest and latest below are known
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  TimeForm form = TimeForm::shortForm;
};
ChartLayout layoutChart(const std::vector<ChartSeries>& series, const std::optional<ChartTimeRange>& timeRange,
                        int width, int height);

// Local-time texts of a millisecond timestamp: axis labels are HH:MM:SS or MM/DD HH:MM,
// the caption HH:MM:SS or YYYY-MM-DD HH:MM:SS.
std::string formatAxisTime(std::int64_t millis, TimeForm form);
std::string formatCaptionTime(std::int64_t millis, TimeForm form);

}  // namespace chart
