#!/usr/bin/env bash
# A short tour of the program against a throwaway configuration directory:
# the command tree, then a configuration round trip. Nothing of the user's own
# configuration or keychain is touched.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build_dir/tesmiro-assistant"

scratch=$(mktemp -d /tmp/ta-demo.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
mkdir -p "$HOME/projects/my-app"
# No keychain in the demo: tokens stay in the throwaway file.
unset DBUS_SESSION_BUS_ADDRESS TESMIRO_URL TESMIRO_SA_TOKEN TESMIRO_ASSISTANT_CONFIG
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
cd "$scratch"

step() { printf '\n\033[1m$ tesmiro-assistant %s\033[0m\n' "$*"; "$bin" "$@" || true; }

step --version
step --help
step config set-instance demo --url http://127.0.0.1:8765 --token '${DEMO_TOKEN}' --default
step config set-instance staging --url https://staging.example.invalid
step config list
step config current
step config add-project my-app '~/projects/my-app'
step config list-projects
step config path
printf '\n\033[1m$ cat %s\033[0m\n' "$XDG_CONFIG_HOME/tesmiro-assistant/config.yaml"
cat "$XDG_CONFIG_HOME/tesmiro-assistant/config.yaml"
step config remove-project my-app
step config delete-instance staging
step config use-instance missing
