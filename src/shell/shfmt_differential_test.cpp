// Differential test: the command names our parser finds against shfmt's
// syntax tree, on real scripts and on lines that try to hide a command.
#include "base/process.h"
#include "support/files.h"
#include "support/shell_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

namespace shell {
namespace {

using support::commandNames;

constexpr const char* kShfmt = "/usr/bin/shfmt";

struct ShfmtName {
  std::string text;
  bool inBackquotes = false;  // shfmt's offsets then point into the escaped text
};

std::string withoutContinuations(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string withoutBackslashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\\') out += c;
  }
  return out;
}

void collectCalls(const nlohmann::json& node, std::string_view src, bool inBackquotes, std::vector<ShfmtName>& out) {
  if (node.is_array()) {
    for (const auto& v : node) collectCalls(v, src, inBackquotes, out);
    return;
  }
  if (!node.is_object()) return;
  bool bq = inBackquotes || (node.value("Type", "") == "CmdSubst" && node.value("Backquotes", false));
  if (node.value("Type", "") == "CallExpr" && node.contains("Args") && !node["Args"].empty()) {
    const auto& arg = node["Args"][0];
    std::size_t from = arg["Pos"]["Offset"].get<std::size_t>();
    std::size_t to = arg["End"]["Offset"].get<std::size_t>();
    out.push_back({withoutContinuations(src.substr(from, to - from)), bq});
  }
  for (const auto& [key, value] : node.items()) collectCalls(value, src, bq, out);
}

// The first words of every call in shfmt's tree, or nothing when it refuses.
std::optional<std::vector<ShfmtName>> shfmtNames(const std::string& src) {
  base::ProcessSpec spec;
  spec.argv = {kShfmt, "-ln", "posix", "-tojson"};
  spec.input = src;
  spec.stderrTo = base::Output::discard;
  base::ProcessResult r = base::runProcess(spec, {}, base::Deadline::after(std::chrono::seconds(60)));
  if (r.end != base::ProcessEnd::exited || r.exitStatus != 0) return std::nullopt;
  auto tree = nlohmann::json::parse(r.out, nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  std::vector<ShfmtName> names;
  collectCalls(tree, src, false, names);
  return names;
}

// Same names, as multisets. Inside backquotes shfmt's offsets cover escaped
// text, so those names are compared without backslashes.
bool sameNames(const std::vector<ShfmtName>& theirs, std::vector<std::string> ours) {
  std::vector<const ShfmtName*> fuzzy;
  for (const ShfmtName& n : theirs) {
    if (n.inBackquotes) {
      fuzzy.push_back(&n);
      continue;
    }
    auto it = std::find(ours.begin(), ours.end(), n.text);
    if (it == ours.end()) return false;
    ours.erase(it);
  }
  for (const ShfmtName* n : fuzzy) {
    auto it = std::find_if(ours.begin(), ours.end(),
                           [&](const std::string& o) { return withoutBackslashes(o) == withoutBackslashes(n->text); });
    if (it == ours.end()) return false;
    ours.erase(it);
  }
  return ours.empty();
}

// The scripts named in the list: paths from Debian packages that
// scripts/install-deps.sh installs, so every machine compares the same text.
std::vector<std::filesystem::path> listedScripts() {
  std::vector<std::filesystem::path> paths;
  std::istringstream list(support::readFile(TA_SHFMT_SCRIPT_LIST));
  std::string line;
  while (std::getline(list, line)) {
    if (!line.empty() && line[0] != '#') paths.emplace_back(line);
  }
  return paths;
}

// Lines that try to hide a command; shfmt and we must find the same ones,
// except where noted.
const std::vector<std::string> kAdversarial = {
    "git status; rm -rf x",
    "git diff $(rm -rf ~) `rm -rf ~` \"$(a)\" \"`b`\"",
    "git diff ${x:-$(a)} \"${x:-$(b)}\" ${x:=`c`} ${x:+\"$(d)\"} ${x#$(e)} ${x%%`f`}",
    "git diff $((1 + $(a))) $(( `b` ))",
    "git log > $(a) 2>\"$(b)\" < `c`",
    "git log <<EOF\n$(a)\nEOF",
    "git log <<-EOF\n\t`a`\n\tEOF",
    "git log <<\"EOF\"\n$(notrun)\nEOF",
    "(a) ; { b; } ; ( ( (c) ) ) ; git log | { d; }",
    "f() { a; }; g() (b); git() { c; }; git status",
    "for x in $(a); do b; done; for y do c; done",
    "case $(a) in $(b)) c;; *) d;; esac",
    "if a; then b; elif c; then d; else e; fi",
    "while a; do b; done; until c; do d; done",
    "g''it status; g\"\"it x; \\git y; g\\it z",
    "gi\\\nt status; i\\\nd",
    "git log \\\n; id",
    "x=$(a) git log; y=`b`; z=1 w=$(c); export v=$(d)",
    "git log & a; ! b; git log | c; git log;d; git log&&e; git log||f",
    "echo \"$(echo \"$(a)\")\" `echo \\`b\\``",
    "echo \"${x:-\"$(a)\"}\"",
    "git log $(\na\n)",
    "$(a); `b`; \"$(c)\"; ${x:-d}; $x status",
    "git log; $(printf rm) -rf ~",
    "git log <<A <<B\n$(a)\nA\n$(b)\nB",
    "cat <<EOF; a\nx\nEOF",
    "git log $( case x in x) a;; esac ) $( (b) )",
    "echo ${#x} $# $? $$ a#$(b) \\$(notrun) '$(notrun)' \"$(c)\"",
    "git log >&2 2>&1 <&0 3<>f 4>|g",
    "git log <<EOF\na\\\nEOF\n$(b)\nEOF",
    "git log <<'EOF'\nx\nEOF\na",
    "git log # ; a",
    "git log | while read l; do a; done",
    "git log ${x:-`echo \\`a\\``} \"$(echo \"`b`\")\"",
    "echo A $(cat <<'EOF') ; echo after\necho BODY\nEOF",  // dash runs the "body"
    "cat <<EOF; echo X $(echo in\necho BODY\nEOF\n)",      // bash and dash run BODY
    "(( echo + '$(a)' ))",                                 // bash runs a
    "echo $['$(a)']",                                      // bash runs a
    "echo \"${x:-'$(a)'}\"",                               // shfmt treats the single quotes as quoting; sh runs a
    "git log #\\\na",                                      // shfmt continues the comment; sh runs a
};

TEST(WalkCommands, AgreesWithShfmtOnRealScripts) {
  if (access(kShfmt, X_OK) != 0) GTEST_SKIP() << "shfmt is not installed";

  struct Input {
    std::string origin;
    std::string text;
  };
  std::vector<Input> inputs;
  const auto files = listedScripts();
  ASSERT_FALSE(files.empty()) << "no scripts listed in " << TA_SHFMT_SCRIPT_LIST;
  std::vector<Input> lines;
  std::set<std::string> seen;
  std::size_t fileCount = 0;
  for (const auto& path : files) {
    std::string text = support::readFile(path);
    if (text.empty()) {
      ADD_FAILURE() << path << " is missing or empty; scripts/install-deps.sh installs the package that has it";
      continue;
    }
    inputs.push_back({path.string(), text});
    ++fileCount;
    std::size_t lineNo = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      ++lineNo;
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (!seen.insert(line).second) continue;
      lines.push_back({path.string() + ":" + std::to_string(lineNo), line});
    }
  }
  // Every line up to the bound, spread evenly over the scripts beyond it.
  constexpr std::size_t kMaxLines = 2000;
  std::size_t lineCount = 0;
  std::size_t stride = lines.size() > kMaxLines ? (lines.size() + kMaxLines - 1) / kMaxLines : 1;
  for (std::size_t i = 0; i < lines.size(); i += stride, ++lineCount) inputs.push_back(lines[i]);
  for (std::size_t i = 0; i < kAdversarial.size(); ++i) {
    inputs.push_back({"adversarial #" + std::to_string(i + 1), kAdversarial[i]});
  }

  std::size_t bothParsed = 0, bothRefused = 0, refusedHereOnly = 0, parsedHereOnly = 0;
  std::vector<std::string> differing;
  for (const Input& in : inputs) {
    auto theirs = shfmtNames(in.text);
    auto ours = commandNames(in.text);
    if (!theirs && !ours) {
      ++bothRefused;
    } else if (theirs && ours) {
      if (sameNames(*theirs, *ours)) {
        ++bothParsed;
      } else {
        differing.push_back(in.origin);
      }
    } else if (ours) {
      ++parsedHereOnly;
      ADD_FAILURE() << "parsed here but refused by shfmt: " << in.origin << ": " << in.text.substr(0, 200);
    } else {
      ++refusedHereOnly;
      // shfmt accepts a lone "else" as a command, though every shell refuses
      // it; and some syntax that shells read differently is refused here on
      // purpose.
      std::string_view t = in.text;
      t.remove_prefix(std::min(t.find_first_not_of(" \t"), t.size()));
      std::string why = parse(in.text).error().message;
      bool deliberate = t.starts_with("else") || why.find("\"((\" is arithmetic") != std::string::npos ||
                        why.find("\"$[\" is not supported") != std::string::npos ||
                        why.find("here-document must start and end") != std::string::npos ||
                        why.find("read differently by different shells") != std::string::npos;
      if (!deliberate) {
        ADD_FAILURE() << "refused here but parsed by shfmt: " << in.origin << ": " << in.text.substr(0, 200) << " ("
                      << why << ")";
      }
    }
  }
  // Where we differ, we must be the ones finding more (see kAdversarial).
  const std::set<std::string> expectedDiffs = {
      "adversarial #" + std::to_string(kAdversarial.size() - 1),
      "adversarial #" + std::to_string(kAdversarial.size()),
  };
  for (const std::string& d : differing) {
    EXPECT_TRUE(expectedDiffs.contains(d)) << "command names differ from shfmt's: " << d;
  }

  std::size_t agree = bothParsed + bothRefused;
  std::cout << "shfmt differential: " << inputs.size() << " inputs (" << fileCount << " script files, " << lineCount
            << " lines, " << kAdversarial.size() << " adversarial); agree " << agree << " (same names " << bothParsed
            << ", both refuse " << bothRefused << "); refused only here " << refusedHereOnly << "; parsed only here "
            << parsedHereOnly << "; different names " << differing.size() << " (expected " << expectedDiffs.size()
            << ")\n";
  RecordProperty("inputs", static_cast<int>(inputs.size()));
  RecordProperty("agree", static_cast<int>(agree));
}

}  // namespace
}  // namespace shell
