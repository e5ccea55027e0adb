// Opening the keychain when there is no session bus: the cost every command
// pays when a plain token is in the file on a machine without a keychain.
#include "keyring/store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void BM_OpenWithoutSessionBus(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ta-keyring-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("PASSWORD_STORE_DIR", (dir / "store").c_str(), 1);
  for (auto _ : state) {
    auto store = keyring::Store::open();
    if (store) state.SkipWithError("opened a keychain without a session bus");
    benchmark::DoNotOptimize(store);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenWithoutSessionBus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
