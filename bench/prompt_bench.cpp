// What rendering costs the prompt command on a terminal: a reply of about 20 KB in ten
// parts, rendered as Markdown at 80 columns (with and without one chart), against raw
// mode, which only keeps control characters off the terminal. Target: the rendered
// response adds under 5 ms of CPU over raw mode.
#include "cli/prompt_output.h"

#include "markdown_corpus.h"

#include "base/text.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The Markdown corpus of the renderer's tests, repeated, in parts of about bytes / 10
// cut at paragraph breaks, up to about `bytes` in all.
std::vector<std::string> replyTexts(std::size_t bytes) {
  const std::string all = markdownCorpus();
  if (all.empty()) return {};
  std::string text;
  while (text.size() < bytes) text += all;
  std::vector<std::string> parts;
  std::size_t at = 0, total = 0;
  while (total < bytes && at < text.size()) {
    std::size_t cut = text.find("\n\n", at + bytes / 10);
    if (cut == std::string::npos) cut = text.size();
    parts.push_back(text.substr(at, cut - at));
    total += cut - at;
    at = cut + 2;
  }
  return parts;
}

std::string chartJSON() {
  std::string points;
  for (int i = 0; i < 60; ++i) {
    if (i) points += ',';
    points +=
        "{\"ts\":" + std::to_string(1700000000000LL + i * 60000LL) + ",\"v\":" + std::to_string(40 + i % 17) + "}";
  }
  return R"json({"chartType":"timeseries","title":"CPU usage (%)","series":[{"name":"web-1","points":[)json" + points +
         "]}]}";
}

void BM_PromptResponseRaw(benchmark::State& state) {
  const auto texts = replyTexts(20 * 1024);
  const cli::TerminalOutput terminal{.stdoutTerminal = true, .stderrTerminal = true, .render = false};
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    // What raw mode does on a terminal: the response as joined by the reader, made safe.
    std::string out = terminal.forStdout(base::join(texts, "\n"));
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PromptResponseRaw)->Unit(benchmark::kMicrosecond);

void BM_PromptResponseRendered(benchmark::State& state) {
  const auto texts = replyTexts(20 * 1024);
  std::vector<std::string> charts;
  if (state.range(0) != 0) charts.push_back(chartJSON());
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    std::string out = cli::renderResponse(texts, charts, 80);
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PromptResponseRendered)->ArgName("charts")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
