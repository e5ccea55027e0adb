#!/usr/bin/env bash
# Runs scripts/check-includes.sh on a small tree of its own for each case below:
# a tree that keeps the rules passes, and each kind of fault fails with the
# message that names it.
# Usage: tests/scripts/check_includes_test.sh [path/to/check-includes.sh]
set -uo pipefail
checker=${1:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh}
scratch=$(mktemp -d /tmp/ta-check-includes.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

write() { mkdir -p "$(dirname "$1")" && printf '%s\n' "${@:2}" >"$1"; }

# The tree every case starts from: three folders under src/ (two platform,
# one application), a test helper folder and a benchmark folder.
base_tree() {
  write docs/ARCHITECTURE.md \
    '| `src/base/` | errors |' '| `src/net/` | HTTP |' '| `src/app/` | the program |' \
    '| `tests/support/` | helpers |' '| `bench/` | benchmarks |' '' \
    '<!-- include-rules: begin -->' '```' '# platform' 'base:' 'net: base' \
    '# application' 'app: net base' '```' '<!-- include-rules: end -->' '' \
    '<!-- include-rules-outside: begin -->' '```' 'tests/support: base' 'bench: *' '```' \
    '<!-- include-rules-outside: end -->'
  write src/base/a.h '#pragma once' '#include <string>'
  write src/base/a.cpp '#include "base/a.h"'
  write src/net/n.h '#pragma once' '#include "base/a.h"'
  write src/app/x.cpp '#include "net/n.h"' '#include "base/a.h"'
  write src/app/x_test.cpp '#include "app/x.h"' '#include "support/s.h"'
  write tests/support/s.h '#pragma once' '#include "base/a.h"'
  write tests/support/s.cpp '#include "support/s.h"'
  write bench/b.cpp '#include "app/x.h"' '#include "support/s.h"' '#include "net/n.h"'
}

# Each case: a name, the change made to the tree (shell code run in it), the
# exit status expected and a text the output must contain.
cases=(
  'kept rules'
  ':'
  0 'every include follows the folder rules'

  'a platform folder includes a folder its line does not list'
  'write src/base/a.cpp "#include \"base/a.h\"" "#include \"net/n.h\""'
  1 'src/base/a.cpp:2: src/base/ may not include net/ (#include "net/n.h")'

  'library code includes the test helpers'
  'write src/app/x.cpp "#include \"net/n.h\"" "#include \"base/a.h\"" "#include \"support/s.h\""'
  1 'src/app/x.cpp:3: src/app/ may not include support/'

  'a listed edge nothing uses'
  'write src/app/x.cpp "#include \"net/n.h\""'
  1 'src/app lists base, but nothing in src/app outside its tests includes base/'

  'an edge only the tests use, listed as the folder'"'"'s own'
  'write src/app/x.cpp "#include \"net/n.h\"" && write src/app/x_test.cpp "#include \"base/a.h\""'
  1 'src/app lists base, but nothing in src/app outside its tests includes base/'

  'an edge only the tests use, listed for the tests'
  'write src/app/x.cpp "#include \"net/n.h\"" && write src/app/x_test.cpp "#include \"base/a.h\"" &&
   sed -i "s/^app: net base$/app: net; tests: base/" docs/ARCHITECTURE.md'
  0 'every include follows the folder rules'

  'library code includes what only the tests may'
  'sed -i "s/^app: net base$/app: net; tests: base/" docs/ARCHITECTURE.md'
  1 'src/app/x.cpp:2: src/app/ may not include base/ (#include "base/a.h"); only its tests may'

  'an edge for the tests that no test uses'
  'sed -i "s/^app: net base$/app: net base; tests: net/" docs/ARCHITECTURE.md'
  1 'src/app lists net for its tests, but no test in src/app includes net/'

  'an include of a folder with no line'
  'write src/app/y.cpp "#include \"widgets/w.h\""'
  1 'src/app/y.cpp:1: widgets/ is no folder docs/ARCHITECTURE.md knows'

  'a folder under src/ without a line'
  'write src/extra/e.cpp "#include \"base/a.h\""'
  1 'src/extra/e.cpp: folder src/extra/ has no line'

  'a folder outside src/ without a line'
  'write tools/gen/g.cpp "#include \"base/a.h\""'
  1 'tools/gen/g.cpp: folder tools/gen/ has no line'

  'a line for a folder that is gone'
  'sed -i "s/^app: net base$/app: net base\ngone: base/" docs/ARCHITECTURE.md && echo "| \`src/gone/\` | x |" >>docs/ARCHITECTURE.md'
  1 'src/gone/ has a line but holds no C or C++ file'

  'a row in the folder tables for a folder under src/ without a line'
  'echo "| \`src/old/\` | x |" >>docs/ARCHITECTURE.md'
  1 'the folder tables have a row for src/old/, which has no line'

  'a line without its row in the folder tables'
  'sed -i "/src\/app\//d" docs/ARCHITECTURE.md'
  1 'src/app/ has a line but no row in the folder tables'

  'a line that lists a folder below it'
  'sed -i "s/^base:$/base: net/" docs/ARCHITECTURE.md'
  1 'src/base lists net, which is not on a line above it'

  'a relative include'
  'write src/app/y.cpp "#include \"../net/n.h\""'
  1 'src/app/y.cpp:1: include ../net/n.h from its folder, not by a relative path'

  'a project header in angle brackets'
  'write src/app/y.cpp "#include <net/n.h>"'
  1 'include the project header net/n.h with quotes'

  'a system header whose folder shares a project folder name'
  'write src/app/y.cpp "#include <net/if.h>"'
  0 'every include follows the folder rules'

  'a rule line the checker cannot read'
  'sed -i "s/^net: base$/net: base, style/" docs/ARCHITECTURE.md'
  1 'cannot read the rule line "net: base, style"'
)

mkdir "$scratch/base"
(cd "$scratch/base" && base_tree && git init -q .) || { echo "the base tree could not be made"; exit 1; }

passed=0
failed=0
for ((i = 0; i < ${#cases[@]}; i += 4)); do
  name=${cases[i]} change=${cases[i + 1]} want_status=${cases[i + 2]} want_text=${cases[i + 3]}
  tree="$scratch/$((i / 4))"
  cp -a "$scratch/base" "$tree"
  (cd "$tree" && eval "$change" && git add -A) ||
    { echo "FAIL $name: the tree could not be made"; failed=$((failed + 1)); continue; }
  out=$("$checker" "$tree" 2>&1)
  status=$?
  if [[ $status -eq $want_status && $out == *"$want_text"* ]]; then
    passed=$((passed + 1))
  else
    printf 'FAIL %s: exit %s (want %s), output:\n%s\nwanted it to contain: %s\n' \
      "$name" "$status" "$want_status" "$out" "$want_text"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
