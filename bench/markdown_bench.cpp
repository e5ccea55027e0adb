// Rendering an assistant reply of about 20 KB at 80 columns (target: under 2 ms).
#include "markdown/markdown.h"

#include "markdown_corpus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The reply corpus of the tests, repeated and cut at a paragraph break near `bytes`.
std::string reply(std::size_t bytes) {
  const std::string all = markdownCorpus();
  if (all.empty()) return {};
  std::string out;
  while (out.size() < bytes) out += all;
  const std::size_t cut = out.rfind("\n\n", bytes);
  return out.substr(0, cut == std::string::npos ? bytes : cut + 1);
}

void BM_RenderReply(benchmark::State& state) {
  const std::string text = reply(static_cast<std::size_t>(state.range(0)));
  auto renderer = markdown::markdownRenderer(80);
  if (!renderer || text.empty()) {
    state.SkipWithError("no renderer or no corpus");
    return;
  }
  for (auto _ : state) {
    auto out = renderer->render(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RenderReply)->Arg(20 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
