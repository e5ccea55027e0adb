#!/usr/bin/env bash
# A burst of tool calls through `tunnel connect`: N requests (default 300)
# are queued on the local substitute server before the tunnel starts; the
# figure is the time from starting the program until every request has its
# answer, and the number of polls it took.
#
#   bench/tunnel_burst.sh [build-dir] [N]
#
# TA_PROGRAM=path measures another build of the program against this build's
# server (e.g. the build before a change).
set -euo pipefail
BUILD=${1:-build}
N=${2:-300}
PROGRAM=${TA_PROGRAM:-$BUILD/tesmiro-assistant}
TMP=$(mktemp -d)
SERVER_PID=
TA_PID=
trap 'kill $SERVER_PID $TA_PID 2>/dev/null || true; rm -rf "$TMP"' EXIT

# Queued requests live 5 minutes on the server; the run must end before.
coproc DS { exec "$BUILD/tesmiro-devserver" --port 0 --exit-after 400 2>"$TMP/server-err"; }
SERVER_PID=$!
read -r URL <&"${DS[0]}"

mkdir -p "$TMP/home/.config/tesmiro-assistant" "$TMP/proj"
cat >"$TMP/home/.config/tesmiro-assistant/config.yaml" <<YAML
current-instance: local
instances:
    local:
        url: $URL
        cli_token: burst-bench-token
        api_endpoint: $URL
projects:
    - name: proj
      path: $TMP/proj
YAML
chmod 600 "$TMP/home/.config/tesmiro-assistant/config.yaml"

for _ in $(seq 1 "$N"); do
  curl -sf -o /dev/null -d '{"tool":"filesystem","action":"list_projects","input":{}}' "$URL/_dev/tool-requests"
done

answered() { curl -sf "$URL/_dev/tool-requests" | { grep -o '"state":"done"' || true; } | wc -l; }

START=$(date +%s.%N)
HOME=$TMP/home XDG_CONFIG_HOME= DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR=$TMP \
  "$PROGRAM" tunnel connect >"$TMP/out" 2>"$TMP/err" &
TA_PID=$!
DONE=0
# At most 350 s: past that the queued requests have expired anyway.
for _ in $(seq 1 3500); do
  DONE=$(answered)
  ((DONE >= N)) && break
  sleep 0.1
done
END=$(date +%s.%N)
POLLS=$(curl -sf "$URL/_dev/requests?path=/api/cli/v1/tunnel/poll" | { grep -o '"path": *"/api/cli/v1/tunnel/poll"' || true; } | wc -l)
kill -INT "$TA_PID"
wait "$TA_PID" || true
TA_PID=

awk -v s="$START" -v e="$END" -v n="$N" -v done="$DONE" -v polls="$POLLS" 'BEGIN {
  printf "tunnel burst: %d of %d queued requests answered in %.2f s (%.1f ms each), %d polls\n",
         done, n, e - s, 1000 * (e - s) / n, polls
}'
((DONE >= N))
