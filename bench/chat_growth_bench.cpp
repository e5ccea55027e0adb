// What a chat left open keeps per exchange: N exchanges like the soak run's (a short
// question, the substitute server's default reply streamed in chunks, a chart with every
// seventh) go through the chat's own update loop, a frame drawn after each message, as the
// screen runs them. Reported: the heap the chat keeps, the text of the messages it holds,
// the rendered text its transcript cache holds, and what is left beyond the two (the
// transcript entries' own records and the charts drawn into the replies). The whole program
// over an hour: scripts/soak.py.
#include "chart/chart_data.h"
#include "chat/model.h"
#include "chat/screen.h"
#include "chat/update.h"
#include "chat/view.h"

#include "null_writer.h"
#include "style/color.h"
#include "term/key.h"
#include "tui/renderer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bench::NullWriter;

// Bytes the allocator has handed out and not had back (small and large blocks).
std::size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Resident anonymous memory (what the soak run measures), in KiB.
long anonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The substitute server's default reply to `question`, in the chunks it streams.
std::vector<std::string> replyChunks(const std::string& question) {
  return {
      "Hello! I'm the **Tesmiro Assistant**, answering from the local development server.",
      "You asked:\n\n> " + question,
      "Things to try:\n\n"
      "- say *tool* to see a tool call, run through your tunnel when one is connected\n"
      "- say *approval* to be asked before a tool runs\n"
      "- say *chart* to get a time-series chart\n\n"
      "```sh\ntesmiro-assistant prompt \"show me a chart\"\n```",
  };
}

// Two series of 30 points, like the substitute server's demo chart.
chart::ChartData demoChart(int n) {
  chart::ChartData d;
  d.chartType = "timeseries";
  d.title = "CPU usage (%)";
  const std::int64_t now = 1765800000000 + std::int64_t{n} * 60000;
  for (int s = 0; s < 2; ++s) {
    chart::ChartSeries series;
    series.name = fmt::format("web-{}", s + 1);
    series.labels["host"] = series.name;
    for (int i = 0; i < 30; ++i) {
      const double v = 40 + 25 * std::sin((i + s * 7 + n) / 4.0) + 5 * s;
      series.points.push_back({now - (29 - i) * 60000LL, std::round(v * 10) / 10});
    }
    d.series.push_back(std::move(series));
  }
  d.timeRange = chart::ChartTimeRange{now - 29 * 60000LL, now};
  return d;
}

struct Screen {
  chat::TuiModel model = chat::initialModel(nullptr, "", "soak", "http://127.0.0.1:8080", 20, {}, {}, std::nullopt);
  NullWriter out;
  tui::Renderer renderer{out, {120, 40}};

  Screen() {
    style::setColorProfile(style::ColorProfile::ansi256);
    send(tui::WindowSizeMsg{120, 40});
  }

  void send(tui::Msg msg) {
    (void)chat::update(model, std::move(msg));
    (void)renderer.render(chat::view(model));
  }

  // One exchange, from the typed question to the finished reply.
  void exchange(int n) {
    const bool withChart = n % 7 == 3;
    const std::string question = fmt::format("{} soak-chat-{}x", withChart ? "chart please" : "ping", n);
    model.input.setValue(question);
    send(term::keyFromName("enter"));
    const int g = model.streamGeneration;
    send(chat::StreamStartMsg{g});
    std::string response;
    for (const std::string& chunk : replyChunks(question)) {
      send(chat::TextChunkMsg{chunk, g});
      if (!response.empty()) response += "\n\n";
      response += chunk;
    }
    if (withChart) send(chat::ChartDataMsg{demoChart(n), g});
    assistant::StreamResult done;
    done.completed = true;
    done.response = response;
    done.contextID = "ctx-soak";
    send(chat::StreamCompleteMsg{std::move(done), g});
  }
};

// The text of the user and assistant entries as the server has them: without the charts
// drawn into a reply.
std::size_t messageText(const chat::TuiModel& m) {
  std::size_t n = 0;
  for (const chat::ChatMessage& msg : m.messages) {
    const std::string_view content = msg.content;
    const std::size_t charts = content.find(chat::kChartMarker);
    n += charts == std::string_view::npos ? content.size() : charts;
  }
  return n;
}

std::size_t chartText(const chat::TuiModel& m) {
  std::size_t n = 0;
  for (const chat::ChatMessage& msg : m.messages) {
    const std::size_t charts = msg.content.find(chat::kChartMarker);
    if (charts != std::string::npos) n += msg.content.size() - charts;
  }
  return n;
}

// The heap kept by a chat after N exchanges, less what it kept after the first 60 (the
// soak measures from its first minute, about that many exchanges in).
void BM_HeapPerExchange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kWarm = 60;
  std::size_t grown = 0, text = 0, charts = 0, cache = 0, entries = 0;
  long anon = 0;
  for (auto _ : state) {
    Screen screen;
    for (int i = 1; i <= kWarm; ++i) screen.exchange(i);
    const std::size_t heap0 = heapInUse();
    const long anon0 = anonKiB();
    const std::size_t text0 = messageText(screen.model);
    const std::size_t charts0 = chartText(screen.model);
    const std::size_t cache0 = screen.model.viewport.cachedBytes();
    for (int i = kWarm + 1; i <= kWarm + n; ++i) screen.exchange(i);
    grown = heapInUse() - heap0;
    anon = anonKiB() - anon0;
    text = messageText(screen.model) - text0;
    charts = chartText(screen.model) - charts0;
    cache = screen.model.viewport.cachedBytes() - cache0;
    entries = screen.model.messages.size();
    benchmark::DoNotOptimize(screen);
  }
  const double kib = 1024.0;
  state.counters["heap_growth_KiB"] = static_cast<double>(grown) / kib;
  state.counters["text_KiB"] = static_cast<double>(text) / kib;
  state.counters["beyond_text_KiB"] = (static_cast<double>(grown) - static_cast<double>(text)) / kib;
  state.counters["charts_KiB"] = static_cast<double>(charts) / kib;
  state.counters["cache_growth_KiB"] = static_cast<double>(cache) / kib;
  state.counters["anon_rss_growth_KiB"] = static_cast<double>(anon);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_HeapPerExchange)->Arg(500)->Arg(2000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
