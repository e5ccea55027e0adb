// Drawing a 12-row chart of 3 series with 500 points each (target: under 1 ms).
#include "chart/chart.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

void BM_RenderChart(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::vector<chart::ChartSeries> series(3);
  const std::int64_t start = 1773147600000;
  for (int s = 0; s < 3; ++s) {
    series[static_cast<std::size_t>(s)].name = "series " + std::to_string(s);
    // Each series is a sine between 10 and 90 whose divisor grows with s (10, 17, 24), so the
    // three lines differ; x values step by 10,000 from the fixed start.
    for (int i = 0; i < 500; ++i)
      series[static_cast<std::size_t>(s)].points.push_back(
          {start + std::int64_t{i} * 10'000, 50 + 40 * std::sin(i / (10.0 + s * 7))});
  }
  // Only rendering is timed; the series are built once before the loop.
  for (auto _ : state) {
    // Width comes from the registered Arg (72 or 192); height stays 12 rows.
    std::string out = chart::renderChart("line", "Latency", series, std::nullopt, width, 12);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderChart)->Arg(72)->Arg(192)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
