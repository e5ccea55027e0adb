/*
 * Turns chart series into one block of styled terminal text. layoutChart sizes the plot and works
 * out value and time spans; renderChart writes the title, feeds the points to a TimeSeriesChart,
 * then appends the legend and a time caption. Server-supplied text goes through printable before
 * styling, and the chosen TimeForm decides whether axis labels and caption show dates.
 */
#include "chart/chart.h"

#include "style/palette.h"
#include "style/printable.h"
#include "style/style.h"
#include "style/width.h"
#include "style/wrap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace chart {
namespace {

// A legend name wider than 30 columns is cut to 27 and "...", so it still fits in 30.
constexpr int kMaxNameColumns = 30;
constexpr int kCutNameColumns = 27;

style::Style titleStyle() { return style::Style().bold().foreground(style::palette().accent); }
style::Style greyStyle() { return style::Style().foreground(style::palette().grey); }
style::Style captionStyle() { return style::Style().foreground(style::palette().grey).italic(); }

// Titles and names come from the server: control characters (escape sequences among them)
// are shown as U+FFFD instead of reaching the terminal.
std::string printable(std::string_view text) { return style::printableText(text, style::Controls::replacement); }

// Integer division truncates toward zero, so negative millis are stepped down once more to floor:
// -1500 ms gives -1, then -2 seconds.
bool localTime(std::int64_t millis, std::tm& out) {
  std::int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  return localtime_r(&t, &out) != nullptr;
}

// A time localtime_r cannot convert shows as "?"; strftime returns 0 when the text would not fit
// in 64 bytes, giving an empty string.
std::string formatLocal(std::int64_t millis, const char* format) {
  std::tm tm{};
  if (!localTime(millis, tm)) return "?";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// "Time: <from> - <to>" in at most `width` columns: on one line when it fits,
// otherwise broken after the dash with <to> under <from>; a line still too wide
// (a far-off year) is cut with an ellipsis.
std::string renderCaption(const std::string& from, const std::string& to, int width) {
  const std::string one = fmt::format("Time: {} - {}", from, to);
  std::vector<std::string> rows;
  if (style::displayWidth(one) <= width) {
    rows.push_back(one);
  } else {
    rows.push_back(fmt::format("Time: {} -", from));
    // Six spaces place <to> under <from>, past "Time: "; if even that is too wide, <to> starts at
    // the left edge.
    const std::string indented = "      " + to;
    rows.push_back(style::displayWidth(indented) <= width ? indented : to);
  }
  std::string out;
  for (const std::string& row : rows) {
    out += captionStyle().render(style::truncate(row, width, "…"));
    out += '\n';
  }
  return out;
}

}  // namespace

style::Color seriesColor(std::size_t index) {
  const auto& series = style::palette().series;
  // The index wraps modulo the palette size, so colours repeat.
  return series[index % series.size()];
}

std::string formatAxisTime(std::int64_t millis, TimeForm form) {
  return formatLocal(millis, form == TimeForm::shortForm ? "%H:%M:%S" : "%m/%d %H:%M");
}

std::string formatCaptionTime(std::int64_t millis, TimeForm form) {
  return formatLocal(millis, form == TimeForm::shortForm ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}

std::vector<TimePoint> convertToTimePoints(const std::vector<ChartPoint>& points) {
  std::vector<TimePoint> out;
  out.reserve(points.size());
  // Timestamps become the chart's millisecond time points; values pass unchanged, non-finite ones
  // included.
  for (const ChartPoint& p : points) out.push_back(TimePoint{Millis(std::chrono::milliseconds(p.timestamp)), p.value});
  return out;
}

ChartLayout layoutChart(const std::vector<ChartSeries>& series, const std::optional<ChartTimeRange>& timeRange,
                        int width, int height) {
  ChartLayout l;
  // Example: width 30 and height 8 give a 40-column block, a 36-column plot and max(10 - 6, 6) = 6
  // plot rows.
  l.width = std::max(width, 40);
  l.plotWidth = l.width - 4;
  l.plotHeight = std::max(std::max(height, 10) - 6, 6);

  bool haveValues = false;
  double smallest = 0, largest = 0;
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  for (const ChartSeries& s : series) {
    for (const ChartPoint& p : s.points) {
      earliest = std::min(earliest, p.timestamp);
      latest = std::max(latest, p.timestamp);
      l.hasTimes = true;
      // Times of non-finite points were already counted above, so they still widen the time span.
      if (!std::isfinite(p.value)) continue;  // a gap in the line, not part of the scale
      if (!haveValues) {
        smallest = largest = p.value;
        haveValues = true;
      }
      smallest = std::min(smallest, p.value);
      largest = std::max(largest, p.value);
    }
  }
  // An explicit range replaces the data's span rather than widening it, and its ends may come in
  // either order.
  if (timeRange) {
    earliest = std::min(timeRange->start, timeRange->end);
    latest = std::max(timeRange->start, timeRange->end);
    l.hasTimes = true;
  }
  if (l.hasTimes) {
    l.earliest = earliest;
    l.latest = latest;
  }

  double range = largest - smallest;
  // Flat data, or no finite values (both stay 0), would leave an empty span; 1 pads it. Example:
  // all values 5 show 4.9 to 5.1.
  if (range == 0 || !std::isfinite(range)) range = 1;
  l.valueMin = smallest - 0.1 * range;
  l.valueMax = largest + 0.1 * range;

  l.form = TimeForm::longForm;
  if (l.hasTimes) {
    std::tm a{}, b{};
    // The short form needs both ends on one local calendar day and under 24 hours apart; a failed
    // conversion keeps dates.
    const bool sameDay = localTime(l.earliest, a) && localTime(l.latest, b) && a.tm_year == b.tm_year &&
                         a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
    const double span = static_cast<double>(l.latest) - static_cast<double>(l.earliest);
    if (sameDay && span < 24.0 * 3600 * 1000) l.form = TimeForm::shortForm;
  }
  return l;
}

std::string renderChartLegend(const std::vector<ChartSeries>& series, int width) {
  if (series.empty()) return {};
  struct Entry {
    std::string marker;  // "●" in the series colour
    std::string rest;    // a space and the name
    int columns = 0;     // what the entry takes on screen
  };
  std::vector<Entry> entries;
  entries.reserve(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    std::string name = printable(series[i].name);
    if (style::displayWidth(name) > kMaxNameColumns) name = style::truncate(name, kCutNameColumns) + "...";
    Entry e{style::Style().foreground(seriesColor(i)).render("●"), " " + name};
    e.columns = style::displayWidth(e.marker) + style::displayWidth(e.rest);
    entries.push_back(std::move(e));
  }

  // Packed by what the entries take on screen; colour codes take no room.
  const int limit = std::max(width, 0);
  int joined = 0;
  for (const Entry& e : entries) joined += e.columns;
  // joined is the width of the whole legend on one line with two-space gaps; entries is non-empty
  // here, so size() - 1 cannot wrap.
  joined += 2 * static_cast<int>(entries.size() - 1);

  const style::Style legend = greyStyle();
  std::string out;
  int lineColumns = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0) {
      // A line break comes only when the whole legend does not fit and this entry plus its gap
      // would pass the limit.
      if (joined > limit && limit < e.columns + lineColumns + 2) {
        out += '\n';
        lineColumns = 0;
      } else {
        out += "  ";
        lineColumns += 2;
      }
    }
    out += e.marker;
    out += legend.render(e.rest);
    lineColumns += e.columns;
  }
  out += '\n';
  return out;
}

std::string renderChart(std::string_view /*chartType*/, std::string_view title, const std::vector<ChartSeries>& series,
                        const std::optional<ChartTimeRange>& timeRange, int width, int height) {
  if (series.empty()) return {};
  const ChartLayout l = layoutChart(series, timeRange, width, height);

  // A title wider than the chart wraps rather than running past it.
  std::string out = titleStyle().render(style::wrap(printable(title), l.width));
  out += "\n\n";

  TimeSeriesChart chart(l.plotWidth, l.plotHeight);
  chart.setAxisStyle(greyStyle());
  chart.setLabelStyle(greyStyle());
  if (l.hasTimes) {
    chart.setTimeRange(Millis(std::chrono::milliseconds(l.earliest)), Millis(std::chrono::milliseconds(l.latest)));
    const TimeForm form = l.form;
    chart.setTimeLabelFormatter([form](Millis t) { return formatAxisTime(t.time_since_epoch().count(), form); });
  }
  chart.setValueRange(l.valueMin, l.valueMax);
  for (std::size_t j = 0; j < series.size(); ++j) {
    const style::Style color = style::Style().foreground(seriesColor(j));
    const std::vector<TimePoint> points = convertToTimePoints(series[j].points);
    // The first series uses the chart's default data set; each later one gets its own named set
    // ("series1", "series2", ...) and colour.
    if (j == 0) {
      chart.setStyle(color);
      for (const TimePoint& p : points) chart.push(p);
    } else {
      const std::string name = fmt::format("series{}", j);
      chart.setDataSetStyle(name, color);
      for (const TimePoint& p : points) chart.pushDataSet(name, p);
    }
  }
  chart.drawAll();
  out += chart.view();
  out += '\n';

  out += renderChartLegend(series, l.width);

  if (l.hasTimes) {
    // The caption uses the same form as the axis, so dates appear in both or in neither.
    out += renderCaption(formatCaptionTime(l.earliest, l.form), formatCaptionTime(l.latest, l.form), l.width);
  }
  return out;
}

std::string renderChart(const ChartData& data, int width, int height) {
  // Forwards the ChartData fields unchanged; chartType is ignored as in the overload above.
  return renderChart(data.chartType, data.title, data.series, data.timeRange, width, height);
}

}  // namespace chart
