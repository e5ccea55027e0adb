// Stream processor throughput: a recorded A2A event stream fed from memory.
#include "assistant/stream.h"
#include "net/line_source.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

// A stream of `events` "step.message" artifact updates whose text is about
// `textBytes` long, the shape a typical reply streams in, and a final status.
std::string recordedStream(int events, std::size_t textBytes) {
  const std::string sentence = "The **p95 latency** of `checkout` rose to 840 ms after the 14:05 deploy; ";
  std::string text;
  while (text.size() < textBytes) text += sentence;
  text.resize(textBytes);
  std::string out;
  for (int i = 0; i < events; ++i) {
    out += fmt::format(
        R"(data: {{"jsonrpc":"2.0","id":"2f1c5a9e-4b7d-4c1e-9a3b-5d6e7f8a9b0c","result":{{"kind":"artifact-update","taskId":"task-8d2e","contextId":"ctx-41f7","artifact":{{"artifactId":"art-{}","name":"step.message","parts":[{{"kind":"text","text":"{} {}"}}]}},"append":false,"lastChunk":true}}}})",
        i, text, i);
    out += "\n\n";
  }
  out +=
      R"(data: {"jsonrpc":"2.0","id":"1","result":{"kind":"status-update","taskId":"task-8d2e","contextId":"ctx-41f7","status":{"state":"completed"},"final":true}})";
  out += "\n\n";
  return out;
}

void run(benchmark::State& state, int events, std::size_t textBytes) {
  const std::string stream = recordedStream(events, textBytes);
  assistant::NopLogger logger;
  std::size_t seen = 0;
  assistant::EventCallback onEvent = [&](const assistant::StreamEvent& e) { seen += e.text.size(); };
  const std::string base = "http://127.0.0.1:1";
  for (auto _ : state) {
    net::StringLineSource src(stream);
    auto result = assistant::processA2ASSEStream(src, {}, {}, 300, logger, base, "tok", nullptr, onEvent);
    benchmark::DoNotOptimize(result);
    if (!result.completed) state.SkipWithError("stream did not complete");
  }
  benchmark::DoNotOptimize(seen);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (events + 1));
}

// Typical chunks: a sentence or two of Markdown per event (~400-byte lines).
void BM_StreamProcessorTypicalMessages(benchmark::State& state) { run(state, 5000, 240); }
// Small chunks: a few words per event, where the per-event cost dominates.
void BM_StreamProcessorSmallMessages(benchmark::State& state) { run(state, 20000, 24); }
// Large chunks: whole paragraphs per event.
void BM_StreamProcessorLargeMessages(benchmark::State& state) { run(state, 500, 8000); }

BENCHMARK(BM_StreamProcessorTypicalMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamProcessorSmallMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamProcessorLargeMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
