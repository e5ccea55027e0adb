// Lets GCC-instrumented code drive libFuzzer. GCC's -fsanitize-coverage=trace-pc
// calls __sanitizer_cov_trace_pc() on every edge, a hook libFuzzer does not
// serve (its copy is weakened when the engine is linked): here each caller
// address is hashed into a table of 8-bit counters that libFuzzer reads as
// "extra counters", its interface for coverage it does not collect itself.
// trace-cmp's integer hooks go to libFuzzer unchanged; it has none for floats.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounterBits = 16;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t taEdgeCounters[1u << kCounterBits];

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++taEdgeCounters[(static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits)];
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
