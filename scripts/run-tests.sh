#!/usr/bin/env bash
# Runs every test of a build directory inside a private D-Bus session with an
# unlocked gnome-keyring, so keychain tests talk to a real Secret Service and
# never touch the user's own keychain.
set -euo pipefail
# Usage: scripts/run-tests.sh [build-dir] [ctest arguments...], e.g. -R Chat
build_dir=${1:-build}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Tests get their own home and configuration so nothing of the user's leaks in.
scratch=$(mktemp -d /tmp/ta-tests.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"

export TA_TEST_KEYRING=1
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share"
export TA_BUILD_DIR="$root/$build_dir"
export TA_CTEST_ARGS="$*"
unset TESMIRO_URL TESMIRO_SA_TOKEN TESMIRO_ASSISTANT_CONFIG DEBUG
# The test servers are on 127.0.0.1: no proxy or certificate store of this
# machine may come between them and the clients (tests that need one set it
# for the child they start).
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY SSL_CERT_FILE SSL_CERT_DIR

# dbus-daemon complains that it cannot raise its file limit when not running
# as a real login session; that line is noise.
exec dbus-run-session -- bash -c '
  set -euo pipefail
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  ctest --test-dir "$TA_BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 $TA_CTEST_ARGS
' 2> >(grep -v "Failed to set fd limit" >&2)
