#!/usr/bin/env bash
# Checks every tracked C and C++ file against the folder rules written in
# docs/ARCHITECTURE.md (the two blocks between the include-rules markers):
#   - each #include "folder/..." names a folder that has a line, and one its
#     own line lists; test code may also include what follows "; tests:" on
#     that line, and the test helpers (support/) and substitute server
#     (devserver/);
#   - each listed edge is used (by code outside the tests; the edges after
#     "; tests:" by tests), so the table is exact;
#   - each folder under src/ and each folder outside it that holds C or C++
#     files has a line, and each line has a folder and a row in the doc's
#     folder tables;
#   - a line lists only folders on lines above it (so there is no cycle), and
#     a platform folder lists only platform folders;
#   - no include climbs out of its folder ("../") and no project header is
#     included with angle brackets.
# Prints each problem and exits 1; exits 0 when all is well.
# Usage: scripts/check-includes.sh [tree]   (default: this repository)
set -euo pipefail
if [[ $# -gt 0 ]]; then
  root=$1
else
  root=$(cd "$(dirname "$0")/.." && pwd)
fi
cd "$root"
doc=docs/ARCHITECTURE.md
if [[ ! -f $doc ]]; then
  echo "check-includes: $doc not found" >&2
  exit 1
fi

git ls-files -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' | awk -v doc="$doc" '
  function problem(text) { print text > "/dev/stderr"; bad = 1 }
  function basename(path,   n, parts) { n = split(path, parts, "/"); return parts[n] }
  function dirname(path) { if (path !~ /\//) return "."; sub(/\/[^\/]*$/, "", path); return path }
  # Test code may include the test helpers and the substitute server too.
  function isTest(file,   b) {
    b = basename(file)
    return b ~ /_test\.(cpp|h)$/ || file ~ /\/testing\//
  }
  # The line a file answers to: its folder under src/, or the longest folder
  # outside src/ that has a line; "" when there is none.
  function ownerOf(file,   p, key, best) {
    if (file ~ /^src\/[^\/]+\//) { split(file, p, "/"); return "src/" p[2] }
    if (file == "src/main.cpp") return file
    best = ""
    for (key in outside)
      if (index(file, key "/") == 1 && length(key) > length(best)) best = key
    return best
  }
  # Reads one rule line "name: dep dep ..." of a block, with the folders only
  # its tests include after "; tests:".
  function addLine(text, block,   parts, halves, key, m, deps, j, dep, name, kind) {
    if (text !~ /^[a-z0-9_\/]+:( +[a-z0-9_*]+)* *(; *tests:( +[a-z0-9_]+)+ *)?$/) {
      problem(doc ": cannot read the rule line \"" text "\"")
      return
    }
    split(text, halves, ";")
    split(halves[1], parts, ":")
    name = parts[1]
    key = block == "src" ? "src/" name : name
    if (key in order) { problem(doc ": " name " has two lines"); return }
    order[key] = ++lines
    lineName[lines] = key
    if (block == "src") {
      platform[key] = group == "platform"
      if (group == "") problem(doc ": " name " comes before the \"# platform\" or \"# application\" line")
    } else {
      outside[key] = 1
      name = basename(key)
    }
    if (name in folderOf) problem(doc ": " key " and " folderOf[name] " are both included as \"" name "/\"")
    folderOf[name] = key
    nameOf[key] = name
    m = split(parts[2], deps, " ")
    for (j = 1; j <= m; j++) {
      dep = deps[j]
      if (dep == "*") { anyFolder[key] = 1; continue }
      listed[key, dep] = 1
      listedFrom[key] = listedFrom[key] " " dep
    }
    if (halves[2] == "") return
    sub(/^ *tests:/, "", halves[2])
    m = split(halves[2], deps, " ")
    for (j = 1; j <= m; j++) {
      testListed[key, deps[j]] = 1
      testListedFrom[key] = testListedFrom[key] " " deps[j]
    }
  }
  # Checks the lines once all are read: each dependency is a folder on a line
  # above; platform folders depend on platform folders only.
  function checkLines(   i, key, m, deps, j, dep) {
    for (i = 1; i <= lines; i++) {
      key = lineName[i]
      m = split(listedFrom[key] testListedFrom[key], deps, " ")
      for (j = 1; j <= m; j++) {
        dep = deps[j]
        if (!(dep in folderOf)) { problem(doc ": " key " lists " dep ", which has no line"); continue }
        if (order[folderOf[dep]] >= i)
          problem(doc ": " key " lists " dep ", which is not on a line above it (the order keeps the rules free of cycles)")
        if ((key in platform) && platform[key] && !platform[folderOf[dep]])
          problem(doc ": platform folder " key " lists application folder " dep)
      }
    }
  }
  BEGIN {
    # The rule blocks and the folder tables of the doc.
    block = ""
    while ((getline text < doc) > 0) {
      if (text ~ /<!-- include-rules: begin -->/) { block = "src"; group = ""; continue }
      if (text ~ /<!-- include-rules-outside: begin -->/) { block = "outside"; continue }
      if (text ~ /<!-- include-rules(-outside)?: end -->/) { block = ""; continue }
      if (text ~ /^\| `[^`]+\/` \|/) {
        row = text
        sub(/^\| `/, "", row)
        sub(/\/` \|.*/, "", row)
        tableRow[row] = 1
      }
      if (block == "" || text ~ /^```/ || text ~ /^[ \t]*$/) continue
      if (block == "src" && text ~ /^# *platform *$/) { group = "platform"; continue }
      if (block == "src" && text ~ /^# *application *$/) { group = "application"; continue }
      addLine(text, block)
    }
    close(doc)
    if (lines == 0) { problem("check-includes: no rules found in " doc); exit 1 }
    checkLines()
    # src/main.cpp builds the root command and includes only cli/.
    order["src/main.cpp"] = 0
    listed["src/main.cpp", "cli"] = 1
    listedFrom["src/main.cpp"] = " cli"
  }
  { files[++count] = $0; tracked[$0] = 1 }
  END {
    if (bad && lines == 0) exit 1
    for (i = 1; i <= count; i++) {
      file = files[i]
      from = ownerOf(file)
      if (from == "") {
        dir = file ~ /^src\// ? "src/" : dirname(file)
        if (!(dir in noLine)) problem(file ": folder " dir "/ has no line in " doc)
        noLine[dir] = 1
        continue
      }
      if (!(from in order)) {
        if (!(from in noLine)) problem(file ": folder " from "/ has no line in " doc)
        noLine[from] = 1
        continue
      }
      seen[from] = 1
      test = isTest(file)
      lineNo = 0
      while ((getline text < file) > 0) {
        lineNo++
        if (text !~ /^[ \t]*#[ \t]*include[ \t]*["<]/) continue
        path = text
        sub(/^[ \t]*#[ \t]*include[ \t]*/, "", path)
        quoted = substr(path, 1, 1) == "\""
        sub(/^["<]/, "", path)
        sub(/[">].*$/, "", path)
        if (path !~ /\//) continue
        to = path
        sub(/\/.*/, "", to)
        if (!quoted) {
          rest = substr(path, length(to) + 2)
          if ((to in folderOf) && ((folderOf[to] "/" rest) in tracked))
            problem(file ":" lineNo ": include the project header " path " with quotes (" text ")")
          continue
        }
        if (to == "." || to == "..") {
          problem(file ":" lineNo ": include " path " from its folder, not by a relative path (" text ")")
          continue
        }
        if (!(to in folderOf)) {
          problem(file ":" lineNo ": " to "/ is no folder " doc " knows (" text ")")
          continue
        }
        if (folderOf[to] == from) continue
        if ((from, to) in listed) {
          if (!test) used[from, to] = 1
          continue
        }
        if (anyFolder[from]) continue
        if (test && ((from, to) in testListed)) { testUsed[from, to] = 1; continue }
        if (test && (to == "support" || to == "devserver")) continue
        problem(file ":" lineNo ": " from "/ may not include " to "/ (" text ")" \
                (test ? "" : ((from, to) in testListed ? "; only its tests may" : "")))
      }
      close(file)
    }
    # Every line has its folder, its row in the tables, and uses what it lists.
    for (key in order) {
      if (key == "src/main.cpp") {
        if (!(key in tracked)) continue
      } else {
        if (!(key in seen)) problem(doc ": " key "/ has a line but holds no C or C++ file")
        if (!(key in tableRow)) problem(doc ": " key "/ has a line but no row in the folder tables")
      }
      m = split(listedFrom[key], deps, " ")
      for (j = 1; j <= m; j++)
        if (!((key, deps[j]) in used))
          problem(doc ": " key " lists " deps[j] ", but nothing in " key " outside its tests includes " deps[j] \
                  "/ (what only tests include goes after \"; tests:\")")
      m = split(testListedFrom[key], deps, " ")
      for (j = 1; j <= m; j++)
        if (!((key, deps[j]) in testUsed))
          problem(doc ": " key " lists " deps[j] " for its tests, but no test in " key " includes " deps[j] "/")
    }
    # Folders outside src/ without C or C++ files have rows but no line.
    for (row in tableRow)
      if (row ~ /^src\// && !(row in order) && !(row in noLine))
        problem(doc ": the folder tables have a row for " row "/, which has no line")
    if (bad) {
      print "check-includes: the includes and docs/ARCHITECTURE.md disagree (see above)" > "/dev/stderr"
      exit 1
    }
    print "check-includes: every include follows the folder rules, and every rule is in use"
  }
'
