#!/usr/bin/env bash
# Installs the Debian packages needed to build, test, benchmark and demo the project.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something is missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache make git
  # libraries
  libfmt-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libsecret-1-dev libre2-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libutf8proc-dev libssl-dev libkainjow-mustache-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  tmux shfmt ripgrep fd-find gnome-keyring libsecret-tools dbus dbus-x11 pass gnupg
  chromium-headless-shell
  procps util-linux
  # coverage-guided fuzzing (make fuzz): clang's libFuzzer runtime
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
