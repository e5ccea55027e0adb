#!/usr/bin/env bash
# Runs every benchmark program of a build directory, then times whole commands
# with hyperfine and a burst of tool requests through the tunnel.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# BENCH_TREE: the tree for the filesystem searches of tunnel_bench.
for b in "$build_dir"/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  if [[ $(basename "$b") == tunnel_bench && -n ${BENCH_TREE:-} ]]; then
    "$b" --benchmark_min_time=0.2 "$BENCH_TREE"
  else
    "$b" --benchmark_min_time=0.2
  fi
done

# Whole commands beside their references (/bin/true, curl), then a burst of
# 300 tool requests through `tunnel connect`.
bench/commands.sh "$build_dir"
bench/tunnel_burst.sh "$build_dir" 300
