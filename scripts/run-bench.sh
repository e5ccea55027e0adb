#!/usr/bin/env bash
# Runs every benchmark program of a build directory, then times whole commands
# with hyperfine against a small throwaway configuration.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

for b in "$build_dir"/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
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
HOME="$scratch/home" XDG_CONFIG_HOME="" hyperfine -N --warmup 20 --runs 300 \
  "$bin --version" "$bin config list" --export-markdown "$scratch/commands.md" >/dev/null
cat "$scratch/commands.md"
