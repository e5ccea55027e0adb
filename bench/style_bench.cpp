// Speed of the styling layer: measuring, wrapping and rendering styled text.
#include "style/style.h"
#include "style/width.h"
#include "style/wrap.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

std::string transcript(int paragraphs) {
  style::Style s;
  s.foreground(style::Color::hex("#FF6B35")).bold();
  std::string out;
  for (int i = 0; i < paragraphs; ++i) {
    out += fmt::format("Paragraph {}: the quick brown fox jumps over the lazy dog, ", i);
    // Each paragraph mixes styled text, wide CJK characters and an emoji with a skin-tone
    // modifier, so measuring and wrapping meet several kinds of cell.
    out += s.render("styled words that span") + " 日本語のテキスト and emoji 👍🏽 ";
    out += "more plain text to make the paragraph long enough to wrap several times.\n\n";
  }
  return out;
}

void BM_DisplayWidthAsciiLine(benchmark::State& state) {
  // 200 ASCII bytes, one column each, the baseline for the mixed line below.
  const std::string line(200, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(style::displayWidth(line));
}
BENCHMARK(BM_DisplayWidthAsciiLine);

void BM_DisplayWidthMixedLine(benchmark::State& state) {
  // Escape sequences, wide CJK, a letter with a combining accent and a modified emoji, followed by
  // 150 plain x's.
  const std::string line = "\x1b[1mbold\x1b[0m 日本語 e\u0301 👍🏽 " + std::string(150, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(style::displayWidth(line));
}
BENCHMARK(BM_DisplayWidthMixedLine);

// Wrapping a long transcript (about 100 KB) at 76 columns.
void BM_WrapTranscript(benchmark::State& state) {
  // 500 paragraphs of roughly 200 bytes each give about 100 KB.
  const std::string text = transcript(500);
  for (auto _ : state) benchmark::DoNotOptimize(style::wrap(text, 76));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WrapTranscript)->Unit(benchmark::kMillisecond);

void BM_RenderBorderedBlock(benchmark::State& state) {
  style::Style box;
  // A rounded border in the accent colour, one column of padding on each side, and a width of 196.
  box.border(style::Border::rounded()).borderForeground(style::Color::hex("#FF6B35")).padding(0, 1).width(196);
  const std::string text = transcript(2);
  for (auto _ : state) benchmark::DoNotOptimize(box.render(text));
}
BENCHMARK(BM_RenderBorderedBlock)->Unit(benchmark::kMicrosecond);

void BM_Truncate(benchmark::State& state) {
  const std::string line = transcript(1);
  // Cuts the single paragraph, which is longer than 60 columns, to 60 columns ending in "…".
  for (auto _ : state) benchmark::DoNotOptimize(style::truncate(line, 60, "…"));
}
BENCHMARK(BM_Truncate);

}  // namespace

BENCHMARK_MAIN();
