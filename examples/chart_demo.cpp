// Prints sample charts: `chart_demo [width]` (default: 80).
#include "chart/chart.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi, which is passed on unchanged as the width.
  const int width = argc > 1 ? std::atoi(argv[1]) : 80;
  const std::int64_t start = 1765800000000;  // a Monday afternoon in December 2025 (UTC)
  std::vector<chart::ChartSeries> series(3);
  series[0].name = "cpu usage (%)";
  series[1].name = "memory usage (%)";
  series[2].name = "p99 latency (ms)";
  // There are 120 points 30,000 ms apart. The last, at i = 119, lies 3,570,000 ms after start,
  // just under the hour the title names.
  for (int i = 0; i < 120; ++i) {
    const std::int64_t ts = start + std::int64_t{i} * 30'000;
    // CPU swings between 15 and 65, while memory climbs in a straight line from 55 to 55 + 119 ×
    // 0.2 = 78.8.
    series[0].points.push_back({ts, 40 + 25 * std::sin(i / 9.0)});
    series[1].points.push_back({ts, 55 + i * 0.2});
    series[2].points.push_back({ts, 20 + 15 * std::cos(i / 5.0)});
  }
  std::fputs(chart::renderChart("line", "Host metrics, last hour", series, std::nullopt, width, 12).c_str(), stdout);
  std::fputs("\n", stdout);

  std::vector<chart::ChartSeries> one(1);
  one[0].name = "requests per second";
  for (int i = 0; i < 48; ++i)
    one[0].points.push_back({start + std::int64_t{i} * 1'800'000, 1200 + 900 * std::sin(i / 4.0)});
  std::fputs(chart::renderChart("line", "Traffic, two days", one, std::nullopt, width, 16).c_str(), stdout);
  return 0;
}
