// Filesystem tool searches over a large real source tree, next to the same
// searches by rg and fd on one thread with equivalent settings (hidden files
// and directories skipped, no ignore files, case-insensitive, files over 1 MiB
// skipped), so the figures can be compared directly. The matching-line and
// file totals are reported as counters and must agree.
//
//   build/bench/tunnel_bench [--benchmark_filter=Grep] [tree, default /usr/include]
#include "tunnel/tools/filesystem_tool.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string gTree = "/usr/include";

std::shared_ptr<tunnel::tools::FilesystemTool> treeTool() {
  return tunnel::tools::newFilesystemTool(
      [] {
        config::Config cfg;
        cfg.projects = {{"tree", gTree}};
        return base::Result<config::Config>(std::move(cfg));
      },
      {}, 0);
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
  auto tool = treeTool();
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
}
BENCHMARK(BM_Grep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RipgrepOneThread(benchmark::State& state) {
  std::string cmd = fmt::format("rg -j1 -i --no-ignore --max-filesize 1M -c -e '{}' {} 2>/dev/null",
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
BENCHMARK(BM_RipgrepOneThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPath(benchmark::State& state) {
  auto tool = treeTool();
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
}
BENCHMARK(BM_FindPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FdOneThread(benchmark::State& state) {
  std::string cmd = fmt::format("fdfind -j1 --no-ignore -t f -t l -g '*.h' {} 2>/dev/null", gTree);
  long long total = 0;
  for (auto _ : state) {
    std::string out = capture(cmd);
    total = 0;
    for (char c : out) total += c == '\n';
  }
  state.counters["files"] = static_cast<double>(total);
}
BENCHMARK(BM_FdOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) gTree = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
