// Speed and memory of the chat screen in a long conversation: one streamed chunk (the
// transcript refreshed, the screen drawn and diffed against the last frame) in a
// 1,000-message conversation of about 2 MB next to a 10-message one, a new width in it, and
// the resident memory of the process holding it. Then resuming conversations of 1,000,
// 10,000 and 100,000 messages like the substitute server's seeded ones: decoding the fetched
// body into transcript entries, the first frame, a resize, and the memory they keep.
// Whole-command figures of the same: bench/chat_resume.sh.
#include "assistant/chats.h"
#include "chat/layout.h"
#include "chat/screen.h"
#include "chat/transcript.h"
#include "chat/update.h"
#include "chat/view.h"

#include "null_writer.h"
#include "style/color.h"
#include "term/writer.h"
#include "tui/renderer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>
#include <fstream>
#include <string>

namespace {

using bench::NullWriter;

// An assistant reply of about 3.8 KB: headings, lists, emphasis, a code block and a table.
std::string reply(int n) {
  std::string out = fmt::format("## Finding {}\n\n", n);
  out += fmt::format(
      "The checkout service returned **{} errors** in the last hour, most of them from the "
      "`payments` client. The rate rose right after the deploy at 12:04 and has not come back "
      "down since; the p99 latency of the gateway doubled at the same time.\n\n",
      100 + n);
  out +=
      "- the gateway answers *502* for about one request in forty\n"
      "- retries in `checkout-api` triple the load on the gateway\n"
      "- the previous release did not retry on 502\n\n";
  out +=
      "```go\nfunc (c *Client) Pay(ctx context.Context, req PayRequest) (*PayResponse, error) {\n"
      "\tfor attempt := 0; attempt < c.maxRetries; attempt++ {\n"
      "\t\tresp, err := c.do(ctx, req)\n"
      "\t\tif err == nil {\n\t\t\treturn resp, nil\n\t\t}\n"
      "\t\ttime.Sleep(c.backoff(attempt))\n\t}\n"
      "\treturn nil, ErrGatewayUnavailable\n}\n```\n\n";
  out += "| Service | Requests | Errors | p99 (ms) |\n|---|---:|---:|---:|\n";
  for (int i = 0; i < 8; ++i) {
    out += fmt::format("| service-{}-{} | {} | {} | {} |\n", n, i, 10000 + i * 137, 10 + i * 3, 120 + i * 11);
  }
  out +=
      "\nA rollback of `checkout-api` to the previous release should bring the error rate back "
      "to its usual level. If it does not, the gateway itself is the next suspect: its own "
      "dashboards show connection resets from the upstream bank since the same minute, which "
      "would point at a change on their side rather than ours.\n\n"
      "1. roll back `checkout-api`\n2. watch the error rate for ten minutes\n"
      "3. if it stays high, open a ticket with the gateway provider\n\n"
      "> Retries without a budget turn a partial outage into a full one.\n";
  while (out.size() < 3800) out += "\nMore detail on the finding follows in the next message of this thread.";
  return out;
}

std::string question(int n) {
  return fmt::format(
      "Question {}: why did the checkout error rate go up after the deploy, and what should we "
      "roll back first? Please look at the gateway too.",
      n);
}

struct Screen {
  chat::TuiModel model;
  NullWriter out;
  tui::Renderer renderer{out, {120, 40}};
  std::string base;  // the last message before the chunk

  explicit Screen(int messages) {
    style::setColorProfile(style::ColorProfile::trueColor);
    model.input = chat::newInput();
    model.spinner = chat::newSpinner();
    model.instanceName = "prod";
    model.instanceURL = "https://observability.example.com";
    model.contextID = "6f1c2e8a-93d4-4b7e-a1f0-5c2d9e8b7a61";
    for (int i = 0; i < messages; ++i) {
      if (i % 2 == 0) {
        model.messages.push_back({"user", question(i)});
      } else {
        model.messages.push_back({"assistant", reply(i)});
      }
    }
    if (model.messages.back().role != "assistant") model.messages.push_back({"assistant", reply(messages)});
    base = model.messages.back().content;
    model.streaming = true;
    model.status = "working";
    chat::setWindowSize(model, 120, 40);
    (void)renderer.render(chat::view(model));
  }

  // One chunk: the last message grows (or, every other time, goes back to where it was, so
  // the message keeps its size over the run); the screen is drawn and painted.
  void chunk(bool grow) {
    if (grow) {
      model.messages.back().content += "\n\nAnother streamed paragraph with **bold** text and `code`.";
    } else {
      model.messages.back().content = base;
    }
    chat::markChanged(model, model.messages.back());
    chat::refreshTranscript(model);
    const std::string frame = chat::view(model);
    (void)renderer.render(frame);
  }
};

std::size_t transcriptBytes(const chat::TuiModel& m) {
  std::size_t n = 0;
  for (const auto& msg : m.messages) n += msg.content.size();
  return n;
}

void BM_ChunkView(benchmark::State& state) {
  Screen screen(static_cast<int>(state.range(0)));
  bool grow = true;
  for (auto _ : state) {
    screen.chunk(grow);
    grow = !grow;
  }
  state.counters["transcript_MB"] = static_cast<double>(transcriptBytes(screen.model)) / 1e6;
}
BENCHMARK(BM_ChunkView)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ResizeRerender(benchmark::State& state) {
  Screen screen(1000);
  int width = 120;
  for (auto _ : state) {
    width = width == 120 ? 119 : 120;
    chat::setWindowSize(screen.model, width, 40);
    screen.renderer.setSize({width, 40});
    (void)screen.renderer.render(chat::view(screen.model));
  }
}
BENCHMARK(BM_ResizeRerender)->Unit(benchmark::kMillisecond)->Iterations(6);

// Bytes the allocator has handed out and not had back (small and large blocks).
std::size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resident memory of the process with the 1,000-message chat rendered and a few chunks
// streamed. Run it on its own (--benchmark_filter=BM_ResidentMemory) for the figure of a
// process that holds only this conversation.
void BM_ResidentMemory(benchmark::State& state) {
  const long before = residentKiB();
  Screen screen(1000);
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) screen.chunk(i % 2 == 0);
  }
  state.counters["rss_MB"] = static_cast<double>(residentKiB()) / 1024.0;
  state.counters["rss_growth_MB"] = static_cast<double>(residentKiB() - before) / 1024.0;
  state.counters["transcript_MB"] = static_cast<double>(transcriptBytes(screen.model)) / 1e6;
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A resumed conversation as the substitute server seeds it.
std::vector<chat::ChatMessage> seeded(int n) {
  std::vector<chat::ChatMessage> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back({"user", fmt::format("Question {}: how is web-{} doing?", i / 2 + 1, i % 7 + 1)});
    } else {
      out.push_back({"assistant", fmt::format("Answer {}: web-{} is at **{}%** CPU.\n\n- load is steady\n- no alerts",
                                              i / 2 + 1, i % 7 + 1, 20 + i % 60)});
    }
  }
  return out;
}

// The server's answer for that conversation.
std::string seededBody(int n) {
  std::string out = R"({"data":{"messages":[)";
  const std::vector<chat::ChatMessage> messages = seeded(n);
  for (int i = 0; i < n; ++i) {
    std::string text;
    for (char c : messages[static_cast<std::size_t>(i)].content) {
      if (c == '\n') {
        text += "\\n";
      } else {
        text.push_back(c);
      }
    }
    if (i) out.push_back(',');
    out += fmt::format(
        R"({{"content":[{{"text":"{}","type":"text"}}],"created":"2024-01-01T00:00:00Z","id":"msg-chat-{}","role":"{}"}})",
        text, i, messages[static_cast<std::size_t>(i)].role);
  }
  out += "]}}";
  return out;
}

chat::TuiModel openedAt120x40(std::vector<chat::ChatMessage> messages, tui::Renderer& renderer) {
  chat::TuiModel m =
      chat::initialModel(nullptr, "ctx", "local", "http://127.0.0.1:1", 300, {}, std::move(messages), std::nullopt);
  chat::update(m, tui::WindowSizeMsg{120, 40});
  (void)renderer.render(chat::view(m));
  return m;
}

// The fetched body decoded into transcript entries, as the chat command takes it.
void BM_DecodeConversation(benchmark::State& state) {
  const std::string body = seededBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<chat::ChatMessage> messages;
    auto decoded = assistant::decodeChatMessages(
        body,
        [&messages](assistant::ChatMessage&& stored) {
          if (auto entry = chat::transcriptEntry(std::move(stored))) messages.push_back(std::move(*entry));
        },
        [&messages] { messages.clear(); });
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_DecodeConversation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// From the decoded messages to the first frame painted on a 120x40 terminal.
void BM_FirstFrame(benchmark::State& state) {
  const std::vector<chat::ChatMessage> messages = seeded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<chat::ChatMessage> copy = messages;
    NullWriter out;
    tui::Renderer renderer{out, {120, 40}};
    state.ResumeTiming();
    chat::TuiModel m = openedAt120x40(std::move(copy), renderer);
    state.PauseTiming();
    m = chat::TuiModel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstFrame)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A new width (119 and 120 columns in turn) in an opened conversation, to the frame painted.
void BM_ResizeConversation(benchmark::State& state) {
  NullWriter out;
  tui::Renderer renderer{out, {120, 40}};
  chat::TuiModel m = openedAt120x40(seeded(static_cast<int>(state.range(0))), renderer);
  int width = 120;
  for (auto _ : state) {
    width = width == 120 ? 119 : 120;
    chat::update(m, tui::WindowSizeMsg{width, 40});
    renderer.setSize({width, 40});
    (void)renderer.render(chat::view(m));
  }
}
BENCHMARK(BM_ResizeConversation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Memory the chat keeps after the first frame of an opened conversation: the heap bytes in
// use then, less those in use before the conversation was decoded (the raw message text is
// reported next to it). Heap bytes in use, unlike the resident size, do not depend on what
// earlier benchmarks of this process left behind. The conversation is decoded from the
// server's body as the chat command does it, and the body is dropped before the frame.
// The whole command's resident memory: bench/chat_resume.sh.
void BM_ResidentAfterFirstFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::size_t text = 0;
  for (const auto& msg : seeded(n)) text += msg.content.size();
  std::size_t before = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    before = heapInUse();
    NullWriter out;
    tui::Renderer renderer{out, {120, 40}};
    std::vector<chat::ChatMessage> messages;
    {
      const std::string body = seededBody(n);
      auto decoded = assistant::decodeChatMessages(
          body,
          [&messages](assistant::ChatMessage&& stored) {
            if (auto entry = chat::transcriptEntry(std::move(stored))) messages.push_back(std::move(*entry));
          },
          [&messages] { messages.clear(); });
      if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    }
    chat::TuiModel m = openedAt120x40(std::move(messages), renderer);
    kept = heapInUse() - before;
    benchmark::DoNotOptimize(m);
  }
  state.counters["heap_kept_MB"] = static_cast<double>(kept) / 1e6;
  state.counters["text_MB"] = static_cast<double>(text) / 1e6;
  state.counters["goal_MB"] = 2.0 * static_cast<double>(text) / 1e6 + 20.0;
}
BENCHMARK(BM_ResidentAfterFirstFrame)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
