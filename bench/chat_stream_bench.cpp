// Speed of the chat's update loop with the screen: a streamed text chunk arriving, and a key
// typed, each through update() until the changed frame is written, in a conversation of 10
// and of 1,000 messages. Whole-command
// figures (resume to first frame, idle CPU, resident memory) are in chat_idle.sh.
#include "chat/screen.h"
#include "chat/update.h"
#include "chat/view.h"
#include "null_writer.h"
#include "term/writer.h"
#include "tui/renderer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using bench::NullWriter;

std::vector<chat::ChatMessage> conversation(int n) {
  std::vector<chat::ChatMessage> out;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back({"user", fmt::format("Question {}: how is web-{} doing today?", i / 2, i % 7)});
    } else {
      out.push_back({"assistant", fmt::format("Answer {}: web-{} is at **{}%** CPU.\n\n- load is steady\n"
                                              "- no alerts in the last hour\n\n```sh\nuptime\n```",
                                              i / 2, i % 7, 20 + i % 60)});
    }
  }
  return out;
}

// A ready screen of `n` messages, 120x40, with an exchange streaming.
chat::TuiModel streamingModel(int n) {
  chat::TuiModel m =
      chat::initialModel(nullptr, "ctx", "local", "http://127.0.0.1:1", 300, {}, conversation(n), std::nullopt);
  chat::update(m, tui::WindowSizeMsg{120, 40});
  m.input.setValue("first");
  chat::update(m, term::keyFromName("enter"));
  chat::update(m, chat::StreamStartMsg{m.streamGeneration});
  return m;
}

void BM_ChunkToFrame(benchmark::State& state) {
  chat::TuiModel m = streamingModel(static_cast<int>(state.range(0)));
  NullWriter out;
  tui::Renderer r(out, {120, 40});
  (void)r.render(chat::view(m));
  int i = 0;
  for (auto _ : state) {
    // A reply of up to 20 chunks, then a fresh one, so every figure is for a reply of
    // typical length.
    if (++i % 20 == 0) {
      state.PauseTiming();
      m.messages.back().content.clear();
      state.ResumeTiming();
    }
    chat::update(m,
                 chat::TextChunkMsg{fmt::format("Chunk {} of the reply, with **bold** words.", i), m.streamGeneration});
    auto st = r.render(chat::view(m));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ChunkToFrame)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_KeyToFrame(benchmark::State& state) {
  chat::TuiModel m = streamingModel(static_cast<int>(state.range(0)));
  NullWriter out;
  tui::Renderer r(out, {120, 40});
  (void)r.render(chat::view(m));
  const term::Key key = term::keyFromName("x");
  int i = 0;
  for (auto _ : state) {
    if (++i % 200 == 0) {
      state.PauseTiming();
      m.input.reset();
      state.ResumeTiming();
    }
    chat::update(m, key);
    auto st = r.render(chat::view(m));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_KeyToFrame)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
