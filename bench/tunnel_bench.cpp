// Filesystem tool searches over a large real source tree, next to the same
// searches by rg and fd with equivalent settings (hidden files and
// directories skipped, no ignore files, case-insensitive, files over 1 MiB
// skipped), so the figures can be compared directly: the tool and the other
// programs on one thread (threads:1), then each with its default number of
// threads (threads:0). The matching-line and file totals are reported as
// counters and must agree. Also measured: the peak resident memory of the
// process after the searches, and how long a running search takes to return
// after a stop request.
//
//   build/bench/tunnel_bench [--benchmark_filter=Grep] [tree, default /usr/include]
//
// bench/kernel-tree.sh unpacks the Linux kernel sources for a larger tree;
// `make bench BENCH_TREE=<dir>` passes it here.
#include "tunnel/tools/filesystem_tool.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/resource.h>

namespace {

std::string gTree = "/usr/include";

// threads: 0 for one per core.
std::shared_ptr<tunnel::tools::FilesystemTool> treeTool(int threads) {
  return tunnel::tools::newFilesystemTool(
      [] {
        config::Config cfg;
        cfg.projects = {{"tree", gTree}};
        return base::Result<config::Config>(std::move(cfg));
      },
      {}, 0, threads);
}

// "-j1 " for one thread, nothing for the program's default.
std::string jobsFlag(benchmark::State& state) { return state.range(1) == 1 ? "-j1 " : ""; }

void reportPeakMemory(benchmark::State& state) {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Runs a command and returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

const char* kPatterns[] = {"mutex", R"(\bvoid\s+\*\w+\()"};

void BM_Grep(benchmark::State& state) {
  auto tool = treeTool(static_cast<int>(state.range(1)));
  std::string input = nlohmann::json{{"regex", kPatterns[state.range(0)]}}.dump();
  long long total = 0;
  for (auto _ : state) {
    auto r = tool->run("grep", input);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    total = nlohmann::json::parse(*r)["total_matches"].get<long long>();
  }
  state.counters["matching_lines"] = static_cast<double>(total);
  reportPeakMemory(state);
}
BENCHMARK(BM_Grep)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"pattern", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Ripgrep(benchmark::State& state) {
  std::string cmd = fmt::format("rg {}-i --no-ignore --max-filesize 1M -c -e '{}' {} 2>/dev/null", jobsFlag(state),
                                kPatterns[state.range(0)], gTree);
  long long total = 0;
  for (auto _ : state) {
    std::string out = capture(cmd);
    total = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      auto colon = out.rfind(':', nl);
      if (colon != std::string::npos && colon > pos) total += std::atoll(out.c_str() + colon + 1);
      pos = nl + 1;
    }
  }
  state.counters["matching_lines"] = static_cast<double>(total);
}
BENCHMARK(BM_Ripgrep)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"pattern", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FindPath(benchmark::State& state) {
  auto tool = treeTool(static_cast<int>(state.range(1)));
  long long total = 0;
  for (auto _ : state) {
    auto r = tool->run("find_path", R"({"glob":"**/*.h"})");
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    total = nlohmann::json::parse(*r)["total_matches"].get<long long>();
  }
  state.counters["files"] = static_cast<double>(total);
  reportPeakMemory(state);
}
BENCHMARK(BM_FindPath)
    ->Args({0, 1})
    ->Args({0, 0})
    ->ArgNames({"", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Fd(benchmark::State& state) {
  std::string cmd = fmt::format("fdfind {}--no-ignore -t f -t l -g '*.h' {} 2>/dev/null", jobsFlag(state), gTree);
  long long total = 0;
  for (auto _ : state) {
    std::string out = capture(cmd);
    total = 0;
    for (char c : out) total += c == '\n';
  }
  state.counters["files"] = static_cast<double>(total);
}
BENCHMARK(BM_Fd)->Args({0, 1})->Args({0, 0})->ArgNames({"", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Time from a stop request to the return of a grep that has been running for
// 150 ms (a pattern without plain text to look for keeps it busy); the
// slowest of the runs as max_ms, and how many had ended before the request
// (those tell nothing: use a larger tree).
void BM_GrepStopLatency(benchmark::State& state) {
  auto tool = treeTool(static_cast<int>(state.range(0)));
  const std::string input = R"({"regex":"[a-z]+\\s*[;{]"})";
  double slowest = 0;
  int endedEarly = 0;
  for (auto _ : state) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point returned;
    std::jthread search([&] {
      (void)tool->execute("grep", input, stop.get_token(), base::Deadline::none());
      returned = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto requested = std::chrono::steady_clock::now();
    stop.request_stop();
    search.join();
    endedEarly += returned < requested;
    double latency = std::chrono::duration<double>(std::max(returned, requested) - requested).count();
    slowest = std::max(slowest, latency);
    state.SetIterationTime(latency);
  }
  state.counters["max_ms"] = slowest * 1000;
  state.counters["ended_before_stop"] = endedEarly;
}
BENCHMARK(BM_GrepStopLatency)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) gTree = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
