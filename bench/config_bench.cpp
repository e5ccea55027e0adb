// Loading and saving a small configuration file, as every command does.
#include "config/config.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each iteration reads this back: one instance whose token is a ${...} reference, one with an
// endpoint and an expiry time, and one project whose path starts with ~.
constexpr const char* kSmallConfig =
    "current-instance: prod\n"
    "instances:\n"
    "    prod:\n"
    "        url: https://prod.example.invalid\n"
    "        token: ${PROD_TOKEN}\n"
    "    staging:\n"
    "        url: https://staging.example.invalid\n"
    "        api_endpoint: https://staging.example.invalid/cli\n"
    "        cli_token_expires_at: 2030-01-02T03:04:05Z\n"
    "projects:\n"
    "    -   name: app\n"
    "        path: ~/src/app\n";

// A private directory holding the file, removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer; tmpl.data()
    // supplies it, and dir takes the unique directory it creates.
    std::string tmpl = (fs::temp_directory_path() / "ta-config-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "config.yaml") << kSmallConfig;
    fs::permissions(dir / "config.yaml", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~Scratch() { fs::remove_all(dir); }
};

Scratch& scratch() {
  // A function-local static, so the first benchmark to call it creates the directory, later ones
  // share it, and its destructor removes it at program exit.
  static Scratch s;
  return s;
}

void BM_LoadSmallConfig(benchmark::State& state) {
  const fs::path file = scratch().dir / "config.yaml";
  for (auto _ : state) {
    auto cfg = config::loadFromPath(file);
    if (!cfg) state.SkipWithError(cfg.error().message.c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadSmallConfig);

// Includes the fsync of the atomic replacement, which dominates on real disks.
void BM_SaveSmallConfig(benchmark::State& state) {
  const fs::path file = scratch().dir / "config.yaml";
  // Loaded once before the loop, so each iteration times only saving, overwriting the same file
  // with what was read from it.
  auto cfg = config::loadFromPath(file);
  for (auto _ : state) {
    auto st = cfg->saveToPath(file);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}
BENCHMARK(BM_SaveSmallConfig)->Unit(benchmark::kMicrosecond);

void BM_ExpandEnvRefs(benchmark::State& state) {
  ::setenv("TA_BENCH_HOST", "prod.example.invalid", 1);
  // One reference names the variable set just above and the other names UNSET_X, which this file
  // never sets, so each call meets both cases.
  for (auto _ : state) benchmark::DoNotOptimize(config::expandEnvRefs("https://${TA_BENCH_HOST}/api/${UNSET_X}"));
}
BENCHMARK(BM_ExpandEnvRefs);

}  // namespace

BENCHMARK_MAIN();
