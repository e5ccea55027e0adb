#!/usr/bin/env bash
# Unpacks the Linux kernel sources (Debian's linux-source-6.1: about 78,000
# files, 1.5 GB) as a large tree for the filesystem search benchmark, and
# prints where it is. Installs the package with apt when it is missing, which
# needs root; the package is not part of scripts/install-deps.sh.
#
#   bench/kernel-tree.sh [directory, default ~/bench-data/linux]
#   make bench BENCH_TREE=~/bench-data/linux
set -euo pipefail
dest=${1:-$HOME/bench-data/linux}
tarball=/usr/src/linux-source-6.1.tar.xz

if [[ ! -f $tarball ]]; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo apt-get install -y linux-source-6.1 >&2
fi
if [[ ! -f $dest/Makefile ]]; then
  mkdir -p "$dest"
  echo "unpacking $tarball into $dest" >&2
  tar -xJf "$tarball" -C "$dest" --strip-components=1
fi
echo "$dest"
