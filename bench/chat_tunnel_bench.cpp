// The chat's own tunnel: whether a running tunnel that is busy answering tool requests
// slows the screen down (one key press: update, view and painting the frame, with and
// without the tunnel), what "/tunnel off" costs the update thread, and how long the
// tunnel's thread takes to end after it. The tunnel talks to the substitute server in
// this process over 127.0.0.1.
#include "chat/layout.h"
#include "chat/tunnel_control.h"
#include "chat/update.h"
#include "chat/view.h"

#include "devserver/server.h"
#include "null_writer.h"
#include "style/color.h"
#include "term/key.h"
#include "tui/renderer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A private configuration home and the substitute server, with a signed-in instance.
struct World {
  fs::path dir;
  devserver::Server server{devserver::Options{}};

  World() {
    char tmpl[] = "/tmp/ta-tunnel-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    (void)server.start();
    fs::create_directories(dir / "cfg" / "tesmiro-assistant");
    fs::create_directories(dir / "proj");
    std::ofstream(dir / "proj" / "a.txt") << "hello\n";
    std::ofstream(dir / "cfg" / "tesmiro-assistant" / "config.yaml")
        << "current-instance: local\ninstances:\n    local:\n        url: " << server.url()
        << "\n        api_endpoint: " << server.url()
        << "\n        cli_token: t\n        cli_refresh_token: r\nprojects:\n    - name: demo\n      path: "
        << (dir / "proj").string() << "\n";
    fs::permissions(dir / "cfg" / "tesmiro-assistant" / "config.yaml", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").string().c_str(), 1);
    ::setenv("HOME", dir.string().c_str(), 1);
    ::unsetenv("TESMIRO_ASSISTANT_CONFIG");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }
  ~World() {
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// The tunnel's thread as the runtime runs it.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::jthread thread;

  explicit Worker(const tui::Cmd& run) {
    thread = std::jthread([this, fn = run.fn()](std::stop_token stop) {
      (void)fn(stop);
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    });
  }
  bool waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return ended; });
  }
};

chat::TuiModel chatModel() {
  chat::TuiModel m;
  m.input = chat::newInput();
  m.spinner = chat::newSpinner();
  m.instanceName = "local";
  for (int i = 0; i < 20; ++i)
    m.messages.push_back({i % 2 ? "assistant" : "user",
                          fmt::format("Message {} with **bold** text, `code` and a list:\n\n- one\n- two\n", i)});
  chat::setWindowSize(m, 120, 40);
  return m;
}

// Starts the model's tunnel as "/tunnel on" and the runtime would; null on failure.
std::unique_ptr<Worker> startTunnel(chat::TuiModel& m) {
  tui::Cmd start = chat::handleTunnelCommand(m, "/tunnel on");
  if (start.kind() != tui::Cmd::Kind::run) return nullptr;
  tui::Msg started = start.fn()(std::stop_token());
  std::optional<chat::Handled> handled = chat::updateTunnel(m, started);
  tui::Cmd run = handled ? std::move(handled->cmd) : tui::Cmd();
  if (!m.tunnel.running || run.kind() != tui::Cmd::Kind::run) return nullptr;
  return std::make_unique<Worker>(run);
}

// One key press to a frame on the terminal, with the tunnel off (0) or running and kept
// busy with a tool request every 2 ms (1).
void BM_KeyToFrame(benchmark::State& state) {
  style::setColorProfile(style::ColorProfile::trueColor);
  World& w = world();
  chat::TuiModel m = chatModel();
  bench::NullWriter out;
  tui::Renderer renderer(out, {120, 40});
  (void)renderer.render(chat::view(m));

  std::unique_ptr<Worker> tunnel;
  std::atomic<bool> stopLoad{false};
  std::jthread load;
  if (state.range(0) == 1) {
    tunnel = startTunnel(m);
    if (!tunnel) {
      state.SkipWithError("the tunnel did not start");
      return;
    }
    load = std::jthread([&] {
      while (!stopLoad.load()) {
        w.server.addToolRequest("filesystem", "grep", R"({"pattern":"hello","path":"demo"})");
        std::this_thread::sleep_for(2ms);
      }
    });
    (void)w.server.waitForRequests("/result", 5, 20s);  // the tunnel is busy
  }
  const term::Key keys[] = {term::keyFromName("a"), term::keyFromName("b"), term::keyFromName("backspace"),
                            term::keyFromName("backspace")};
  std::size_t i = 0;
  for (auto _ : state) {
    (void)chat::update(m, tui::Msg(keys[i++ % 4]));
    (void)renderer.render(chat::view(m));
  }
  if (tunnel) {
    stopLoad = true;
    load.join();
    std::size_t posted = 0;
    for (const auto& r : w.server.requests())
      if (r.path.find("/result") != std::string::npos) ++posted;
    state.counters["tool_results"] = static_cast<double>(posted);
    (void)chat::handleTunnelCommand(m, "/tunnel off");
    (void)tunnel->waitEnded(10s);
  }
  w.server.clearRequests();
}
BENCHMARK(BM_KeyToFrame)
    ->ArgName("tunnel")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// "/tunnel off" on the update thread (manual time), and the time from it until the
// tunnel's thread has ended (counter thread_end_ms, the mean over the iterations).
void BM_TunnelOff(benchmark::State& state) {
  World& w = world();
  double endMsTotal = 0;
  double endMsMax = 0;
  int n = 0;
  for (auto _ : state) {
    chat::TuiModel m = chatModel();
    auto tunnel = startTunnel(m);
    if (!tunnel) {
      state.SkipWithError("the tunnel did not start");
      return;
    }
    (void)w.server.waitForRequests("/tunnel/tools", static_cast<std::size_t>(n + 1), 10s);
    auto t0 = Clock::now();
    (void)chat::handleTunnelCommand(m, "/tunnel off");
    auto t1 = Clock::now();
    bool ended = tunnel->waitEnded(10s);
    auto t2 = Clock::now();
    if (!ended) {
      state.SkipWithError("the tunnel did not end");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    double endMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    endMsTotal += endMs;
    endMsMax = std::max(endMsMax, endMs);
    ++n;
  }
  state.counters["thread_end_ms"] = n ? endMsTotal / n : 0;
  state.counters["thread_end_max_ms"] = endMsMax;
  w.server.clearRequests();
}
BENCHMARK(BM_TunnelOff)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
