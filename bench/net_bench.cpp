// HTTP layer: line reading from a real loopback stream, and how fast a stop
// request ends an exchange that is waiting for data.
#include "net/http.h"
#include "support/loopback_server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Reads an event stream of 32 MiB in ~400-byte lines over 127.0.0.1.
void BM_StreamLineReading(benchmark::State& state) {
  // Each line is 6 + 398 + 1 = 405 bytes; the block grows to 2590 lines (1,048,950 bytes), just
  // over 1 MiB, and 32 blocks make about 32 MiB per response.
  std::string line(398, 'x');
  line = "data: " + line + "\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  const int blocks = 32;
  support::LoopbackServer server([&](support::Connection& c) {
    // Every request read on the connection gets a full body; a failed write ends the handler.
    while (c.readRequest()) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
              std::to_string(block.size() * blocks) + "\r\n\r\n");
      for (int i = 0; i < blocks; ++i) {
        if (!c.write(block)) return;
      }
    }
  });
  net::HttpClient client;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto stream = client.open({.url = server.url() + "/sse"}, {}, base::Deadline::after(60s));
    if (!stream) {
      state.SkipWithError(stream.error().message.c_str());
      break;
    }
    std::string got;
    for (;;) {
      auto more = (*stream)->readLine(got);
      // An error or a false value (end of stream) stops reading; the +1 adds back one byte per
      // line for its newline, which got does not hold.
      if (!more || !*more) break;
      bytes += got.size() + 1;
    }
  }
  // bytes accumulates over all iterations, so the reported rate is total bytes over total time.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StreamLineReading)->Unit(benchmark::kMillisecond);

// Time from request_stop() on another thread to the blocked read returning.
void BM_CancelWhileReading(benchmark::State& state) {
  support::LoopbackServer server([](support::Connection& c) {
    if (!c.readRequest()) return;
    // The server sends one line and then holds the connection without more data until the client
    // closes or 60 s pass, so the second readLine can end only by cancellation.
    c.startEventStream();
    c.write("data: first\n");
    c.waitForPeerClose(60s);
  });
  net::HttpClient client;
  double worst = 0;
  for (auto _ : state) {
    std::stop_source stop;
    auto stream = client.open({.url = server.url() + "/"}, stop.get_token(), base::Deadline::after(60s));
    if (!stream) {
      state.SkipWithError(stream.error().message.c_str());
      break;
    }
    std::string line;
    (void)(*stream)->readLine(line);  // "data: first"
    std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
    std::jthread canceller([&] {
      std::this_thread::sleep_for(20ms);  // let the reader block first
      stoppedAt = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto r = (*stream)->readLine(line);
    auto ended = std::chrono::steady_clock::now();
    canceller.join();
    // A line of data or any error other than cancelled marks the run as failed.
    if (r || r.error().code != base::Errc::cancelled) state.SkipWithError("read did not end as cancelled");
    // Latency runs from just before request_stop to the read returning; a stop at t and a return
    // at t + 0.3 ms records 300 µs.
    double secs = std::chrono::duration<double>(ended - stoppedAt.load()).count();
    worst = std::max(worst, secs);
    state.SetIterationTime(secs);
  }
  state.counters["worst_ms"] = worst * 1000;
}
// Manual time counts only that gap, not the 20 ms sleep; 50 fixed iterations feed worst_ms.
BENCHMARK(BM_CancelWhileReading)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
