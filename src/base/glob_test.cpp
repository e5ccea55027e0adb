/*
 * Checks Glob against a table of pattern, path and expected result. It also runs a worst case for
 * several ** elements on a deep path, and checks validity and meta-character detection.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Glob, Matches) {
  struct Case {
    std::string_view pattern, path;
    bool want;
  };
  // Each row pins down one rule. For example, ? takes one UTF-8 character, so é matches one ? but
  // not two. A class never takes '/'. A ']' right after '[' is literal. Paths may start with '/',
  // and a leading ** absorbs the empty first element and the rest of the directories.
  const Case cases[] = {
      // single element wildcards
      {"*.go", "main.go", true},
      {"*.go", "cmd/main.go", false},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"?", "é", true},
      {"??", "é", false},
      {"*.txt", ".hidden.txt", true},
      {"a*b*c", "aXXbYYbZc", true},
      {"a*b*c", "aXXbYYbZ", false},
      // classes
      {"[abc].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[!a-c].txt", "d.txt", true},
      {"[^a-c].txt", "a.txt", false},
      {"[]x]", "]", true},
      {"[a-]", "-", true},
      {"x[/]y", "x/y", false},
      // alternatives
      {"*.{go,py}", "a.py", true},
      {"*.{go,py}", "a.rs", false},
      {"{src/**,lib}/*.c", "src/x/y.c", true},
      {"{src/**,lib}/*.c", "lib/y.c", true},
      {"{src/**,lib}/*.c", "other/y.c", false},
      {"a{b,{c,d}}e", "ade", true},
      // ** across directories
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/c/main.go", true},
      {"**/*.go", "a/b/c/main.py", false},
      {"src/**/*.go", "src/main.go", true},
      {"src/**/*.go", "src/a/b/main.go", true},
      {"src/**/*.go", "lib/a/main.go", false},
      {"**/test_*.py", "pkg/test_x.py", true},
      {"**/.env", "/home/u/proj/.env", true},
      {"**/.env", "/home/u/proj/.env.example", false},
      {"**/*.pem", "/etc/ssl/x.pem", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", true},
      {"**", "x/y/z", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/y/z/c", false},
      {"x**y", "x/y", false},  // ** inside an element acts like *
      {"x**y", "xabcy", true},
      // escapes and literals
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"/home/u/notes", "/home/u/notes", true},
      {"/home/*/notes", "/home/u/notes", true},
      // malformed patterns match nothing
      {"[abc", "a", false},
      {"{a,b", "a", false},
      {"a}", "a}", false},
  };
  for (const Case& c : cases) {
    // The trace names the failing pair, since a bare EXPECT_EQ in a loop shows only true and
    // false.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    EXPECT_EQ(globMatch(c.pattern, c.path), c.want);
  }
}

// Several "**" against a deep path that almost matches: each way of splitting
// the path is tried once, so this ends at once instead of after billions of tries.
TEST(Glob, ManyAnyDepthElementsOnADeepPath) {
  // With 200 "a/" elements and six ** elements there are vast numbers of ways to split the path.
  // The final "c" makes every split fail, so a matcher that retries splits would not finish.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "a/";
  const Glob g("**/a/**/a/**/a/**/a/**/a/**/b");
  EXPECT_FALSE(g.match(deep + "c"));
  EXPECT_TRUE(g.match(deep + "b"));
  // A short near miss: the last element is c, not b, so no assignment of elements to the ** parts
  // can succeed.
  EXPECT_FALSE(Glob("**/a/**/a/**/b").match("a/a/b/c"));
  EXPECT_TRUE(Glob("**/a/**/a/**/b").match("x/a/y/a/z/b"));
}

TEST(Glob, ValidityAndMeta) {
  EXPECT_TRUE(Glob("**/*.go").valid());
  // An unclosed class or group marks the pattern invalid, and match then returns false for every
  // path.
  EXPECT_FALSE(Glob("[x").valid());
  EXPECT_FALSE(Glob("{x").valid());
  EXPECT_TRUE(hasGlobMeta("*.pem"));
  EXPECT_TRUE(hasGlobMeta("a?"));
  // '~', '.' and '/' are not meta characters, so a literal home path reports none.
  EXPECT_FALSE(hasGlobMeta("~/.ssh"));
}

}  // namespace
}  // namespace base
