#!/usr/bin/env bash
# Checks every #include "folder/..." under src/ against the folder dependency
# rule written in docs/ARCHITECTURE.md (between the include-rules markers).
# Prints each offending line and exits 1; exits 0 when all is well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

rules=$(sed -n '/<!-- include-rules: begin -->/,/<!-- include-rules: end -->/p' docs/ARCHITECTURE.md |
  grep -E '^[a-z_]+:' || true)
if [[ -z $rules ]]; then
  echo "check-includes: no rules found in docs/ARCHITECTURE.md" >&2
  exit 1
fi

git ls-files -- 'src/*.h' 'src/*.cpp' | awk -v rules="$rules" '
  BEGIN {
    n = split(rules, lines, "\n")
    for (i = 1; i <= n; i++) {
      split(lines[i], parts, ":")
      folder = parts[1]
      known[folder] = 1
      m = split(parts[2], deps, " ")
      for (j = 1; j <= m; j++) allowed[folder, deps[j]] = 1
    }
    known["main.cpp"] = 1
    allowed["main.cpp", "cli"] = 1
    bad = 0
  }
  {
    file = $0
    split(file, p, "/")
    from = p[2]
    if (!(from in known)) {
      if (!(from in reported)) print file ": folder src/" from " has no line in docs/ARCHITECTURE.md"
      reported[from] = 1
      bad = 1
      next
    }
    lineNo = 0
    while ((getline line < file) > 0) {
      lineNo++
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*"[a-z_]+\//) continue
      to = line
      sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", to)
      sub(/\/.*/, "", to)
      if (to == from || !(to in known) || ((from, to) in allowed)) continue
      print file ":" lineNo ": src/" from " may not include " to "/ (" line ")"
      bad = 1
    }
    close(file)
  }
  END { exit bad }
'
