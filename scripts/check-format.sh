#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what `make format` would make of it
# (.clang-format), naming each file and the first lines that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed: apt-get install clang-format" >&2; exit 1; }
if ! out=$(git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror 2>&1); then
  printf '%s\n' "$out" | grep -E '^[^ ].*(warning|error):' | head -40 >&2
  files=$(printf '%s\n' "$out" | grep -oE '^[^:]+\.(cpp|h):' | sort -u | wc -l)
  echo "check-format: $files file(s) are not formatted; run make format" >&2
  exit 1
fi
echo "check-format: every tracked C++ file is formatted"
