#!/usr/bin/env bash
# Idle cost of `tunnel connect`: CPU share and resident memory of the program
# while it polls the local substitute server with nothing to do.
#
#   bench/tunnel_idle.sh [--https] [build-dir] [seconds]
#
# --https: the server speaks TLS with a throwaway certificate (made with the
# openssl command) and keeps idle connections for 60 s, as production servers
# do; the program runs in a private mount namespace whose system certificate
# store holds that certificate, so it verifies it as it would any other. The
# server's count of connections and TLS handshakes is printed at the end.
# TA_PROGRAM=path measures another build of the program against this build's
# server (e.g. the build before a change).
set -euo pipefail
HTTPS=0
if [[ ${1:-} == --https ]]; then
  HTTPS=1
  shift
fi
BUILD=${1:-build}
SECONDS_IDLE=${2:-60}
PROGRAM=${TA_PROGRAM:-$BUILD/tesmiro-assistant}
TMP=$(mktemp -d)
SERVER_PID=
TA_PID=
trap 'kill $SERVER_PID $TA_PID 2>/dev/null || true; rm -rf "$TMP"' EXIT

server_args=(--port 0 --exit-after $((SECONDS_IDLE + 30)))
run_program=()
if ((HTTPS)); then
  mkdir -p "$TMP/certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout "$TMP/key.pem" -out "$TMP/cert.pem" -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
  # The system store plus the throwaway certificate, mounted over the store's
  # directory for the program only.
  cat /etc/ssl/certs/ca-certificates.crt "$TMP/cert.pem" >"$TMP/certs/ca-certificates.crt" 2>/dev/null ||
    cp "$TMP/cert.pem" "$TMP/certs/ca-certificates.crt"
  server_args+=(--tls-cert "$TMP/cert.pem" --tls-key "$TMP/key.pem" --keep-alive 60)
  unshare=(unshare -m)
  [[ $(id -u) -eq 0 ]] || unshare=(unshare -r -m)
  # unshare and sh exec in turn: the program keeps the process id.
  run_program=("${unshare[@]}" sh -c 'mkdir -p /etc/ssl/certs && mount --bind "$0" /etc/ssl/certs && exec "$@"'
    "$TMP/certs")
fi

coproc DS { exec "$BUILD/tesmiro-devserver" "${server_args[@]}" 2>"$TMP/server-err"; }
SERVER_PID=$!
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
  "${run_program[@]}" "$PROGRAM" tunnel connect >"$TMP/out" 2>"$TMP/err" &
TA_PID=$!
/usr/bin/time -f "%M" "$PROGRAM" --version >/dev/null 2>"$TMP/base-rss" || true
sleep 3  # start-up and the first poll are not part of the idle figure

# CPU time of all the program's threads in nanoseconds (the clock-tick
# figures of /proc/PID/stat are too coarse for an idle minute).
cpu_ns() { cat /proc/"$TA_PID"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
T0=$(cpu_ns)
START=$(date +%s.%N)
sleep "$SECONDS_IDLE"
T1=$(cpu_ns)
END=$(date +%s.%N)
RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$TA_PID/status")
HWM=$(awk '/^VmHWM/ {print $2}' "/proc/$TA_PID/status")
THREADS=$(awk '/^Threads/ {print $2}' "/proc/$TA_PID/status")
PSS=$(awk '/^Pss:/ {print $2}' "/proc/$TA_PID/smaps_rollup")
PRIV=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$TA_PID/smaps_rollup")
kill -INT "$TA_PID"
wait "$TA_PID" || true

awk -v t0="$T0" -v t1="$T1" -v s="$START" -v e="$END" -v rss="$RSS" -v hwm="$HWM" -v th="$THREADS" -v pss="$PSS" -v priv="$PRIV" 'BEGIN {
  cpu = (t1 - t0) / 1e9
  printf "idle %.1f s: cpu %.4f s = %.4f%% of one core; VmRSS %.1f MB (PSS %.1f MB, private %.1f MB), VmHWM %.1f MB, %d threads\n",
         e - s, cpu, 100 * cpu / (e - s), rss / 1024, pss / 1024, priv / 1024, hwm / 1024, th
}'
echo "for comparison, loading the program alone (--version): max RSS $(tail -1 "$TMP/base-rss") kB"
tail -1 "$TMP/out"
if ((HTTPS)); then
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" || true
  echo "server, over the whole run: $(tail -1 "$TMP/server-err" | sed 's/^tesmiro-devserver: //')"
fi
