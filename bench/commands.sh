#!/usr/bin/env bash
# Whole-command timings with hyperfine, each beside a reference measured in the
# same run, with the ratio printed:
#   - `--version` against /bin/true (process start-up);
#   - `prompt --json` (one short reply from the local substitute server, chunk
#     delay 0) against curl sending the same request, headers and body as
#     recorded from the program, and reading the same reply;
#   - `config list` alone, for reference.
#
#   bench/commands.sh [build-dir] [runs]
#
# TA_PROGRAM=path measures another build of the program (e.g. the build before
# a change) against this build's server.
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bin=${TA_PROGRAM:-$root/$BUILD/tesmiro-assistant}
scratch=$(mktemp -d /tmp/ta-bench.XXXXXX)
server_pid=
trap 'kill $server_pid 2>/dev/null || true; rm -rf "$scratch"' EXIT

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
export HOME=$scratch/home XDG_CONFIG_HOME= DBUS_SESSION_BUS_ADDRESS= TESMIRO_ASSISTANT_CONFIG=

coproc DS { exec "$root/$BUILD/tesmiro-devserver" --port 0 --exit-after 900 --chunk-delay 0 2>/dev/null; }
server_pid=$!
read -r url <&"${DS[0]}"

# The request the program sends, recorded by the server, replayed by curl.
"$bin" prompt --json --url "$url" --token bench hi >/dev/null
curl -sf "$url/_dev/requests?path=/api/plugins/" >"$scratch/recorded.json"
node -e '
  const fs = require("fs");
  const reqs = JSON.parse(fs.readFileSync(process.argv[1], "utf8")).filter((r) => r.method === "POST");
  const r = reqs[reqs.length - 1];
  fs.writeFileSync(process.argv[2], r.body);
  const skip = new Set(["host", "content-length"]);
  const lines = [r.target];
  for (const [k, v] of Object.entries(r.headers)) if (!skip.has(k.toLowerCase())) lines.push(k + ": " + v);
  fs.writeFileSync(process.argv[3], lines.join("\n") + "\n");
' "$scratch/recorded.json" "$scratch/body.json" "$scratch/request.txt"
target=$(head -n 1 "$scratch/request.txt")
curl_cmd="curl -s -o /dev/null -X POST --data-binary @$scratch/body.json"
while IFS= read -r header; do
  curl_cmd+=" -H '${header//\'/}'"
done < <(tail -n +2 "$scratch/request.txt")
curl_cmd+=" $url$target"

# Runs hyperfine on the two commands and prints mean ± sd of each and the ratio.
compare() {
  local label=$1 program=$2 reference=$3
  hyperfine -N --warmup 20 --runs "$RUNS" "$program" "$reference" --export-csv "$scratch/$label.csv" >/dev/null
  # Wall time, and CPU time (user + system), which a busy machine distorts less.
  awk -F, -v label="$label" 'NR == 2 {p = $2; ps = $3; pc = $5 + $6} NR == 3 {r = $2; rs = $3; rc = $5 + $6}
    END {printf "%-14s program %7.2f ms ± %.2f  reference %7.2f ms ± %.2f  ratio %.2f   cpu %.2f / %.2f ms  ratio %.2f\n",
                label, 1000 * p, 1000 * ps, 1000 * r, 1000 * rs, p / r, 1000 * pc, 1000 * rc, pc / rc}' "$scratch/$label.csv"
}

echo "whole commands, $RUNS runs each ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)):"
compare "--version" "$bin --version" "/bin/true"
compare "prompt --json" "$bin prompt --json --url $url --token bench hi" "$curl_cmd"
hyperfine -N --warmup 20 --runs "$RUNS" "$bin config list" --export-csv "$scratch/config.csv" >/dev/null
awk -F, 'NR == 2 {printf "%-14s program %7.2f ms ± %.2f   cpu %.2f ms\n", "config list", 1000 * $2, 1000 * $3, 1000 * ($5 + $6)}' "$scratch/config.csv"
