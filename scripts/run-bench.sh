#!/usr/bin/env bash
# Runs every benchmark program of a build directory, then times whole commands
# with hyperfine against a small throwaway configuration.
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

scratch=$(mktemp -d /tmp/ta-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.config/tesmiro-assistant"
cat >"$scratch/home/.config/tesmiro-assistant/config.yaml" <<'YAML'
current-instance: prod
instances:
    prod:
        url: https://prod.example.invalid
        token: ${PROD_TOKEN}
    staging:
        url: https://staging.example.invalid
YAML
chmod 600 "$scratch/home/.config/tesmiro-assistant/config.yaml"
bin="$root/$build_dir/tesmiro-assistant"

# A whole prompt exchange (one short reply) against the local substitute server.
"$root/$build_dir/tesmiro-devserver" --port 0 --exit-after 600 --chunk-delay 0 >"$scratch/server.out" 2>/dev/null &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; rm -rf "$scratch"' EXIT
url=""
for _ in $(seq 1 100); do
  url=$(head -n 1 "$scratch/server.out" 2>/dev/null || true)
  [[ -n $url ]] && break
  sleep 0.05
done

HOME="$scratch/home" XDG_CONFIG_HOME="" DBUS_SESSION_BUS_ADDRESS="" hyperfine -N --warmup 20 --runs 300 \
  "$bin --version" "$bin config list" "$bin prompt --json --url $url --token bench hi" \
  --export-markdown "$scratch/commands.md" >/dev/null
cat "$scratch/commands.md"
