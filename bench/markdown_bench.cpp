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

// Generated inputs that stress the layout at small widths: arg 0 picks the
// input (16 KB each), arg 1 the width. A single-line code block costs time
// in the square of its length over the width.
std::string pathological(std::int64_t kind) {
  constexpr std::size_t kBytes = 16 * 1024;
  std::string out;
  switch (kind) {
    case 0: out = "```\n" + std::string(kBytes, 'x') + "\n```\n"; break;  // one long code line
    case 1:                                                               // a word of stacked marks
      while (out.size() < kBytes) out += "e\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301";
      out += "\n";
      break;
    case 2:  // nested list items with long words
      for (int depth = 0; out.size() < kBytes; ++depth)
        out += std::string(static_cast<std::size_t>(2 * depth), ' ') + "- " + std::string(300, 'w') + "\n";
      break;
    default:  // nested quotes
      for (int depth = 1; out.size() < kBytes; ++depth)
        out += std::string(static_cast<std::size_t>(depth), '>') + " line of text\n";
      break;
  }
  return out;
}

void BM_RenderPathological(benchmark::State& state) {
  const std::string text = pathological(state.range(0));
  auto renderer = markdown::markdownRenderer(static_cast<int>(state.range(1)));
  if (!renderer) {
    state.SkipWithError("no renderer");
    return;
  }
  for (auto _ : state) {
    auto out = renderer->render(text);
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RenderPathological)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 10, 80}})
    ->ArgNames({"input", "width"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
