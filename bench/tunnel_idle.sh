#!/usr/bin/env bash
# Idle cost of `tunnel connect`: CPU share and resident memory of the program
# while it polls the local substitute server with nothing to do.
#
#   bench/tunnel_idle.sh [build-dir] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECONDS_IDLE=${2:-60}
TMP=$(mktemp -d)
trap 'kill "$DS_PID" "$TA_PID" 2>/dev/null || true; rm -rf "$TMP"' EXIT

coproc DS { "$BUILD/tesmiro-devserver" --port 0 --exit-after $((SECONDS_IDLE + 30)); }
DS_PID=$!
read -r URL <&"${DS[0]}"

mkdir -p "$TMP/home/.config/tesmiro-assistant" "$TMP/proj"
cat > "$TMP/home/.config/tesmiro-assistant/config.yaml" <<YAML
current-instance: local
instances:
    local:
        url: $URL
        cli_token: idle-bench-token
        api_endpoint: $URL
projects:
    - name: proj
      path: $TMP/proj
YAML
chmod 600 "$TMP/home/.config/tesmiro-assistant/config.yaml"

HOME=$TMP/home XDG_CONFIG_HOME= DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR=$TMP \
  "$BUILD/tesmiro-assistant" tunnel connect >"$TMP/out" 2>"$TMP/err" &
TA_PID=$!
/usr/bin/time -f "%M" "$BUILD/tesmiro-assistant" --version >/dev/null 2>"$TMP/base-rss" || true
sleep 3  # start-up and the first poll are not part of the idle figure

ticks() { awk '{print $14 + $15}' "/proc/$TA_PID/stat"; }
HZ=$(getconf CLK_TCK)
T0=$(ticks)
START=$(date +%s.%N)
sleep "$SECONDS_IDLE"
T1=$(ticks)
END=$(date +%s.%N)
RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$TA_PID/status")
HWM=$(awk '/^VmHWM/ {print $2}' "/proc/$TA_PID/status")
THREADS=$(awk '/^Threads/ {print $2}' "/proc/$TA_PID/status")
PSS=$(awk '/^Pss:/ {print $2}' "/proc/$TA_PID/smaps_rollup")
PRIV=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$TA_PID/smaps_rollup")
kill -INT "$TA_PID"
wait "$TA_PID" || true

awk -v t0="$T0" -v t1="$T1" -v hz="$HZ" -v s="$START" -v e="$END" -v rss="$RSS" -v hwm="$HWM" -v th="$THREADS" -v pss="$PSS" -v priv="$PRIV" 'BEGIN {
  cpu = (t1 - t0) / hz
  printf "idle %.1f s: cpu %.3f s = %.3f%% of one core; VmRSS %.1f MB (PSS %.1f MB, private %.1f MB), VmHWM %.1f MB, %d threads\n",
         e - s, cpu, 100 * cpu / (e - s), rss / 1024, pss / 1024, priv / 1024, hwm / 1024, th
}'
echo "for comparison, loading the program alone (--version): max RSS $(tail -1 "$TMP/base-rss") kB"
tail -1 "$TMP/out"
