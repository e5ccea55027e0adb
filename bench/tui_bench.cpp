// Speed of the terminal UI runtime: painting a full 200x60 screen, the time from a key
// press to the changed frame being written, and CPU use of an idle program.
#include "null_writer.h"
#include "style/style.h"
#include "term/writer.h"
#include "tui/program.h"
#include "tui/renderer.h"
#include "tui/widgets/textarea.h"
#include "tui/widgets/viewport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

using bench::NullWriter;

std::string screenView(int width, int height, int variant) {
  style::Style a, b;
  a.foreground(style::Color::hex("#FF6B35")).bold();
  b.foreground(style::Color::hex("#6B7280")).italic();
  std::string out;
  for (int row = 0; row < height; ++row) {
    if (row) out += '\n';
    std::string text = fmt::format("{:03} {} ", row, variant);
    while (static_cast<int>(text.size()) < width - 20) text += "lorem ipsum dolor ";
    text.resize(static_cast<std::size_t>(width - 20));
    out += a.render(text.substr(0, 20)) + b.render(text.substr(20)) + "日本語テキスト";
  }
  return out;
}

// Every line changes on every frame: the worst case for the line diff.
void BM_RenderFullScreenChange_200x60(benchmark::State& state) {
  NullWriter out;
  tui::Renderer r(out, {200, 60});
  const std::string views[2] = {screenView(200, 60, 1), screenView(200, 60, 2)};
  int i = 0;
  for (auto _ : state) {
    auto st = r.render(views[i ^= 1]);
    benchmark::DoNotOptimize(st);
  }
  state.counters["bytes/frame"] = static_cast<double>(out.bytes_) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderFullScreenChange_200x60)->Unit(benchmark::kMicrosecond);

// One line changes (typing into an input): diffing a full view, writing one line.
void BM_RenderOneLineChange_200x60(benchmark::State& state) {
  NullWriter out;
  tui::Renderer r(out, {200, 60});
  std::string base = screenView(200, 60, 1);
  std::string views[2] = {base + "\nx", base + "\ny"};
  int i = 0;
  for (auto _ : state) {
    auto st = r.render(views[i ^= 1]);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_RenderOneLineChange_200x60)->Unit(benchmark::kMicrosecond);

// A chat-like screen: a long styled transcript in a viewport and a text input.
class ChatLikeModel : public tui::Model {
 public:
  ChatLikeModel() {
    std::string content;
    style::Style s;
    s.foreground(style::Color::hex("#3B82F6"));
    for (int i = 0; i < 2000; ++i)
      content += s.render(fmt::format("line {} of the transcript with some words", i)) + "\n";
    log_.setContent(content);
    input_.focus();
    input_.setCursorMode(tui::widgets::CursorMode::steady);
  }
  tui::Cmd update(tui::Msg msg) override {
    if (const auto* size = msg.as<tui::WindowSizeMsg>()) {
      log_.setWidth(size->width);
      log_.setHeight(size->height - 5);
      log_.gotoBottom();
      input_.setWidth(size->width - 4);
      input_.setHeight(1);
    }
    tui::Cmd a = input_.update(msg);
    tui::Cmd b = log_.update(msg);
    return tui::batch(a, b);
  }
  std::string view() const override {
    style::Style box;
    box.border(style::Border::rounded()).padding(0, 1).width(196);
    return "header\nrule\n" + log_.view() + "\n" + box.render(input_.view());
  }

 private:
  tui::widgets::TextArea input_;
  tui::widgets::Viewport log_;
};

// Records frames and lets a caller wait for the next one.
class SignallingWriter : public term::Writer {
 public:
  base::Status write(std::string_view) override {
    {
      std::lock_guard lock(mu_);
      ++frames_;
    }
    cv_.notify_all();
    return {};
  }
  int frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool waitBeyond(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return frames_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
};

// From a byte written to the program's input to its frame being written, at typing speed
// (keys further apart than one frame, so the 60 fps cap does not delay them).
void BM_KeyPressToFrame_200x60(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  ChatLikeModel model;
  SignallingWriter out;
  tui::ProgramOptions o;
  o.inputFd = fds[0];
  o.writer = &out;
  o.catchSignals = false;
  o.fallbackSize = {200, 60};
  tui::Program program(model, o);
  std::thread runner([&] { (void)program.run(); });
  out.waitBeyond(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(20ms);
    const int before = out.frames();
    state.ResumeTiming();
    [[maybe_unused]] ssize_t n = ::write(fds[1], "a", 1);
    if (!out.waitBeyond(before)) {
      state.SkipWithError("no frame");
      break;
    }
  }
  program.quit();
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_KeyPressToFrame_200x60)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

class IdleModel : public tui::Model {
 public:
  tui::Cmd update(tui::Msg) override { return {}; }
  std::string view() const override { return "idle"; }
};

// CPU time the update thread uses while the program waits for input with nothing to do.
void BM_IdleProgramCpu(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  IdleModel model;
  NullWriter out;
  tui::ProgramOptions o;
  o.inputFd = fds[0];
  o.writer = &out;
  o.catchSignals = false;
  tui::Program program(model, o);
  std::thread runner([&] { (void)program.run(); });
  clockid_t cpuClock;
  pthread_getcpuclockid(runner.native_handle(), &cpuClock);
  auto cpuNow = [&] {
    timespec ts{};
    clock_gettime(cpuClock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  };
  std::this_thread::sleep_for(100ms);  // past start-up
  double cpuUs = 0;
  for (auto _ : state) {
    const double start = cpuNow();
    std::this_thread::sleep_for(1s);
    cpuUs += cpuNow() - start;
  }
  state.counters["cpu_us_per_idle_s"] = cpuUs / static_cast<double>(state.iterations());
  program.quit();
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_IdleProgramCpu)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
