#include "shell/walk.h"

#include "shell/parser.h"
#include "shell/printer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

namespace shell {
namespace {

std::optional<std::vector<std::string>> commandNames(std::string_view line) {
  auto script = parse(line);
  if (!script) return std::nullopt;
  std::vector<std::string> names;
  walkCommands(*script, [&](const Command& c) {
    if (c.kind == CommandKind::simple && !c.words.empty()) names.push_back(printWord(c.words[0]));
  });
  return names;
}

TEST(WalkCommands, FindsCommandsAtEveryDepth) {
  struct Case {
    std::string_view line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a | b && c || d; e & f", {"a", "b", "c", "d", "e", "f"}},
      {"a $(b) `c` \"$(d)\" \"`e`\"", {"a", "b", "c", "d", "e"}},
      {"a ${x:-$(b)} \"${x:+`c`}\" ${x#$(d)} ${x%%$(e)}", {"a", "b", "c", "d", "e"}},
      {"a $((1 + $(b) + ${x:-$(c)}))", {"a", "b", "c"}},
      {"a >$(b) 2>\"`c`\" <${x:-$(d)}", {"a", "b", "c", "d"}},
      {"a <<EOF\n$(b) `c` ${x:-$(d)}\nEOF", {"a", "b", "c", "d"}},
      {"a <<'EOF'\n$(not) `run`\nEOF", {"a"}},
      {"x=$(a) y=`b`", {"a", "b"}},
      {">$(a)", {"a"}},
      {"(a; (b)) && { c; { d; }; }", {"a", "b", "c", "d"}},
      {"if a; then b; elif c; then d; else e; fi", {"a", "b", "c", "d", "e"}},
      {"while a; do b; done; until c; do d; done", {"a", "b", "c", "d"}},
      {"for i in $(a) `b`; do c; done", {"a", "b", "c"}},
      {"case $(a) in $(b)) c;; *) d;; esac", {"a", "b", "c", "d"}},
      {"f() { a; }; g() (b); h() c", {"a", "b", "c"}},
      {"a $(b $(c `d \\`e\\``))", {"a", "b", "c", "d", "e"}},
      {"echo \"${x:-'$(a)'}\"", {"echo", "a"}},  // single quotes do not quote inside "${...}"
      {"echo '${x:-$(not)}'", {"echo"}},
      {"g''it \"g\"it $x ${y} \\rm", {"g''it"}},
      {"$x a; ${y:-b} c; \"$z\"", {"$x", "${y:-b}", "\"$z\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto names = commandNames(c.line);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, c.want);
  }
}

// --- differential test against shfmt ----------------------------------------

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

void collectCalls(const nlohmann::json& node, std::string_view src, bool inBackquotes,
                  std::vector<ShfmtName>& out) {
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
  char path[] = "/tmp/shell_walk_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  {
    std::ofstream f(path, std::ios::binary);
    f << src;
  }
  ::close(fd);
  std::string cmd = std::string(kShfmt) + " -ln posix -tojson < " + path + " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string json;
  if (pipe) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) json.append(buf, n);
  }
  int status = pipe ? pclose(pipe) : -1;
  std::filesystem::remove(path);
  if (status != 0) return std::nullopt;
  auto tree = nlohmann::json::parse(json, nullptr, false);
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
    auto it = std::find_if(ours.begin(), ours.end(), [&](const std::string& o) {
      return withoutBackslashes(o) == withoutBackslashes(n->text);
    });
    if (it == ours.end()) return false;
    ours.erase(it);
  }
  return ours.empty();
}

std::vector<std::filesystem::path> shellScripts(std::size_t limit) {
  std::vector<std::filesystem::path> found;
  for (const char* root : {"/usr/share", "/etc", "/usr/bin", "/usr/sbin"}) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      if (!it->is_regular_file(sec) || it->file_size(sec) > 256 * 1024 || sec) continue;
      std::ifstream f(it->path(), std::ios::binary);
      char head[64] = {};
      f.read(head, sizeof head - 1);
      std::string_view first(head, static_cast<std::size_t>(f.gcount()));
      first = first.substr(0, first.find('\n'));
      if (!first.starts_with("#!")) continue;
      bool sh = first.ends_with("/sh") || first.ends_with("/bash") || first.ends_with("/dash") ||
                first.ends_with("env sh") || first.ends_with("env bash") ||
                first.find("/sh ") != std::string_view::npos ||
                first.find("/bash ") != std::string_view::npos;
      if (sh) found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() > limit) found.resize(limit);
  return found;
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
    "cat <<EOF; echo X $(echo in\necho BODY\nEOF\n)",        // bash and dash run BODY
    "(( echo + '$(a)' ))",                                      // bash runs a
    "echo $['$(a)']",                                           // bash runs a
    "echo \"${x:-'$(a)'}\"",  // shfmt treats the single quotes as quoting; sh runs a
    "git log #\\\na",         // shfmt continues the comment; sh runs a
};

TEST(WalkCommands, AgreesWithShfmtOnRealScripts) {
  if (access(kShfmt, X_OK) != 0) GTEST_SKIP() << "shfmt is not installed";

  struct Input {
    std::string origin;
    std::string text;
  };
  std::vector<Input> inputs;
  const auto files = shellScripts(250);
  std::vector<Input> lines;
  std::set<std::string> seen;
  std::size_t fileCount = 0;
  for (const auto& path : files) {
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.find('\0') != std::string::npos) continue;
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
        ADD_FAILURE() << "refused here but parsed by shfmt: " << in.origin << ": " << in.text.substr(0, 200)
                      << " (" << why << ")";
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
  EXPECT_GE(fileCount, 50u) << "too few shell scripts found for a meaningful comparison";

  std::size_t agree = bothParsed + bothRefused;
  std::cout << "shfmt differential: " << inputs.size() << " inputs (" << fileCount << " script files, "
            << lineCount << " lines, " << kAdversarial.size() << " adversarial); agree " << agree
            << " (same names " << bothParsed << ", both refuse " << bothRefused << "); refused only here "
            << refusedHereOnly << "; parsed only here " << parsedHereOnly << "; different names "
            << differing.size() << " (expected " << expectedDiffs.size() << ")\n";
  RecordProperty("inputs", static_cast<int>(inputs.size()));
  RecordProperty("agree", static_cast<int>(agree));
}

}  // namespace
}  // namespace shell
