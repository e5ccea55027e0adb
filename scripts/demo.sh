#!/usr/bin/env bash
# A short tour of the program against the local substitute server and a
# throwaway configuration directory: the command tree, a configuration round
# trip, then a prompt as text and as NDJSON events. Nothing of the user's own
# configuration or keychain is touched, and the server stops at the end.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/tesmiro-assistant"
devserver="$root/$build_dir/tesmiro-devserver"

scratch=$(mktemp -d /tmp/ta-demo.XXXXXX)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
mkdir -p "$HOME/projects/my-app"
# No keychain in the demo: tokens stay in the throwaway file.
unset DBUS_SESSION_BUS_ADDRESS TESMIRO_URL TESMIRO_SA_TOKEN TESMIRO_ASSISTANT_CONFIG
export XDG_RUNTIME_DIR="$scratch/runtime" DEMO_TOKEN="demo-service-account-token"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
cd "$scratch"

step() { printf '\n\033[1m$ tesmiro-assistant %s\033[0m\n' "$*"; "$bin" "$@" || true; }

# The substitute server on a free loopback port; its first line is its URL.
"$devserver" --port 0 --exit-after 300 --chunk-delay 60 >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(head -n 1 "$scratch/server.out" 2>/dev/null || true)
  [[ -n $url ]] && break
  sleep 0.05
done
[[ -n $url ]] || { echo "the substitute server did not start:" >&2; cat "$scratch/server.err" >&2; exit 1; }
echo "Substitute server listening at $url"

step --version
step --help
step config set-instance demo --url "$url" --token '${DEMO_TOKEN}' --default
step config set-instance staging --url https://staging.example.invalid
step config list
step config current
step config add-project my-app '~/projects/my-app'
step config list-projects
printf '\n\033[1m$ cat %s\033[0m\n' "$XDG_CONFIG_HOME/tesmiro-assistant/config.yaml"
cat "$XDG_CONFIG_HOME/tesmiro-assistant/config.yaml"
step config delete-instance staging
step config use-instance missing

step prompt "What can you do?"
step prompt --json "Show me a chart"
step prompt --json --no-stream --continue "And once more, briefly"
