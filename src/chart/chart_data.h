#pragma once
// Time-series records the assistant sends for display as inline charts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chart {

// One sample: milliseconds since the Unix epoch ("ts") and a value ("v").
struct ChartPoint {
  std::int64_t timestamp = 0;
  double value = 0;
  bool operator==(const ChartPoint&) const = default;
};

// One line of a chart. `labels` are carried along but not drawn.
struct ChartSeries {
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<ChartPoint> points;
  bool operator==(const ChartSeries&) const = default;
};

// The time span to show, in milliseconds since the Unix epoch.
struct ChartTimeRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const ChartTimeRange&) const = default;
};

// One chart as sent by the assistant. Every chart is drawn as a time-series line chart,
// whatever `chartType` says. Without `timeRange` the time axis follows the data.
struct ChartData {
  std::string chartType;
  std::string title;
  std::vector<ChartSeries> series;
  std::optional<ChartTimeRange> timeRange;
  bool operator==(const ChartData&) const = default;
};

}  // namespace chart
