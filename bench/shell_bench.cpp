// Checking a command line before it runs: parse, walk, match the patterns.
#include "shell/parser.h"
#include "tunnel/tools/command_check.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 1 KB of the kind of line an assistant sends: pipelines, quoting,
// substitutions, a loop and a here-document.
std::string oneKilobyteLine() {
  std::string line =
      "cd \"$HOME/src/project\" && git fetch --prune origin 2>&1 | tail -n 5; "
      "for f in $(git diff --name-only HEAD~3 -- 'src/*.cpp' \"include/*.h\"); do "
      "echo \"== ${f%%.*} ($(wc -l < \"$f\") lines)\"; grep -n -E 'TODO|FIXME' \"$f\" | head -n 3 || true; done; "
      "if [ -f Makefile ]; then make -j\"$(nproc)\" 2>&1 | grep -v '^make' | sort | uniq -c | sort -rn | head; "
      "elif [ -f CMakeLists.txt ]; then cmake --build build --target all -- -k 0 2>&1 | tail -n 20; fi; "
      "cat <<EOF | sed -e 's/^/  /'\nbranch: $(git rev-parse --abbrev-ref HEAD)\ncommit: `git log -1 "
      "--format=%h`\nEOF\n"
      "ls -la ~/src/project | awk '{ print $5, $9 }' | sort -n | tail -n 10 > /tmp/sizes.txt; "
      "case \"$(uname -s)\" in Linux) echo linux ;; Darwin) echo mac ;; *) echo other ;; esac; ";
  while (line.size() < 1024) line += "echo \"padding ${x:-default}\" | cat; ";
  // Cuts after the last ';' at or before offset 1024, so the line ends on a whole command; if the
  // last such ';' is at 1010, the result is 1011 bytes.
  return line.substr(0, line.rfind(';', 1024) + 1);
}

// The allow list passed to every validation, naming the commands the line runs; git is given as
// the pattern "git*".
const std::vector<std::string> kAllowed = {"cd",    "git*", "tail", "for",  "echo",  "wc",   "grep",
                                           "head",  "true", "[",    "make", "nproc", "sort", "uniq",
                                           "cmake", "cat",  "sed",  "ls",   "awk",   "uname"};

void BM_ValidateCommand1KB(benchmark::State& state) {
  std::string line = oneKilobyteLine();
  // Checked once before timing: a refused line would make the loop time the refusal path, so the
  // benchmark stops with an error instead.
  if (!tunnel::tools::validateCommand(line, kAllowed, tunnel::tools::kDefaultDeniedCommands)) {
    state.SkipWithError("the benchmark line is refused");
    return;
  }
  for (auto _ : state) {
    auto status = tunnel::tools::validateCommand(line, kAllowed, tunnel::tools::kDefaultDeniedCommands);
    benchmark::DoNotOptimize(status);
  }
  // Iterations times the line size is the total input validated, so the reported rate is in bytes
  // of command line per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ValidateCommand1KB)->Unit(benchmark::kMicrosecond);

void BM_Parse1KB(benchmark::State& state) {
  std::string line = oneKilobyteLine();
  for (auto _ : state) {
    // Parsing alone, with no walk or pattern matching, so comparing with BM_ValidateCommand1KB
    // shows how much of that time the checks take after parsing.
    auto script = shell::parse(line);
    benchmark::DoNotOptimize(script);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_Parse1KB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
