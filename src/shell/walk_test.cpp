/*
 * Parses each line with commandNames and checks that it returns exactly the expected command
 * names, in written order. The inputs reach commands through lists, substitutions, parameter
 * expansions, arithmetic, redirects, here-documents, compound commands, loops, case and function
 * bodies.
 */
#include "shell/walk.h"

#include "support/shell_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

using support::commandNames;

TEST(WalkCommands, FindsCommandsAtEveryDepth) {
  struct Case {
    std::string_view line;
    std::vector<std::string> want;
  };
  // A quoted here-document delimiter or single quotes outside "${...}" must hide substitutions.
  // The last two cases show that a name is kept as written, with quotes and expansions left in:
  // "$x a" yields "$x".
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
    // A failed parse ends the whole test here, so the dereference below never reads an empty
    // optional.
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, c.want);
  }
}

}  // namespace
}  // namespace shell
