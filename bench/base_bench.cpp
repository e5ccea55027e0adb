// Glob matching: a common pattern on an ordinary path, and several "**" on a
// deep path that almost matches (each way of splitting it is tried once).
#include "base/glob.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_GlobCommon(benchmark::State& state) {
  const base::Glob g("**/*.{pem,key}");
  const std::string path = "/home/user/projects/service/config/certs/server.pem";
  for (auto _ : state) benchmark::DoNotOptimize(g.match(path));
}
BENCHMARK(BM_GlobCommon);

// "**/a/**/a/**/a/**/b" against "a/" * depth + "c": no match, found only after
// trying the splits of the path between the "**".
void BM_GlobAnyDepthNoMatch(benchmark::State& state) {
  const base::Glob g("**/a/**/a/**/a/**/b");
  std::string path;
  for (int i = 0; i < state.range(0); ++i) path += "a/";
  path += "c";
  if (g.match(path)) {
    state.SkipWithError("the path matches");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g.match(path));
}
BENCHMARK(BM_GlobAnyDepthNoMatch)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
