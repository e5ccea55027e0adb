#!/usr/bin/env bash
# Installs the Debian packages needed to build, test, benchmark and demo the project.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something is missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  # toolchain (clang-format: make format, and the format check in make test)
  g++ cmake ninja-build pkg-config ccache make git clang-format
  # libraries
  libfmt-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libsecret-1-dev libre2-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libutf8proc-dev libssl-dev libkainjow-mustache-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  tmux shfmt ripgrep fd-find gnome-keyring libsecret-tools dbus dbus-x11 pass gnupg
  chromium-headless-shell
  procps util-linux
  # the soak and fault kit (scripts/soak.py)
  python3
  # bench/tunnel_idle.sh --https: a throwaway certificate beside the system store
  openssl ca-certificates
  # bench/commands.sh and bench/tunnel_burst.sh: the reference request and the server's control calls
  curl
  # coverage-guided fuzzing (make fuzz): clang's libFuzzer runtime
  libclang-rt-14-dev
  # make package and its tests: dpkg-shlibdeps, the manual pages rendered, lintian
  dpkg-dev groff-base man-db lintian
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node and npm for the interop test's server (tests/interop), from Debian only
# when the commands are missing: a Node installed some other way may bring its
# own npm, which Debian's npm package would conflict with.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]} > 0)); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi

  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The interop server's packages, exactly as package-lock.json pins them;
# installed again only when the lock is newer than the installed tree.
interop=$(cd "$(dirname "$0")/../tests/interop" && pwd)
if [[ ! -f $interop/node_modules/.package-lock.json || $interop/package-lock.json -nt $interop/node_modules/.package-lock.json ]]; then
  echo "Installing the interop test's Node packages (npm ci in tests/interop)"
  if ! (cd "$interop" && npm ci --no-audit --no-fund --ignore-scripts --prefer-offline </dev/null); then
    echo "warning: npm ci failed in tests/interop; the interop test will be skipped" >&2
  fi
fi
