// The chart renderer, fed a chart built from the bytes (title, series names,
// points with any time stamps and values, NaN and infinities included, an
// optional time range, any size): no line is wider than the chart, which is
// max(width, 40) columns, and no control character gets out.
#include "chart/chart.h"
#include "fuzz/fuzz_check.h"
#include "style/width.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(fuzz::text(data, size));
  chart::ChartData c;
  const int width = in.byte();
  const int height = in.byte() % 48;
  c.title = std::string(in.chunk(80));
  const int series = 1 + in.byte() % 4;
  for (int s = 0; s < series; ++s) {
    chart::ChartSeries one;
    one.name = std::string(in.chunk(40));
    const int points = in.byte() % 24;
    for (int p = 0; p < points; ++p) {
      // Small steps from a base keep most charts within a day; the raw values reach everywhere.
      const auto ts = in.byte() % 2 ? in.value<std::int64_t>() : 1'700'000'000'000 + in.value<std::int16_t>() * 60'000;
      one.points.push_back({ts, in.value<double>()});
    }
    c.series.push_back(std::move(one));
  }
  if (in.byte() % 2) c.timeRange = chart::ChartTimeRange{in.value<std::int64_t>(), in.value<std::int64_t>()};

  const std::string out = chart::renderChart(c, width, height);
  const int limit = std::max(width, 40);
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const std::string plain = style::stripAnsi(line);
    fuzz::check(style::displayWidth(line) <= limit,
                fmt::format("line {} cells wide at width {}: {}", style::displayWidth(line), limit, plain));
    for (char ch : plain) {
      const auto b = static_cast<unsigned char>(ch);
      fuzz::check(b >= 0x20 && b != 0x7F, fmt::format("control byte {:#04x} in: {}", b, plain));
    }
  }
  return 0;
}
