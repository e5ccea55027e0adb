/*
 * Table-driven checks of Highlighter::line, where describe renders plain tokens as their text and
 * any other token as <tag:text>, so each case compares one string. The cases cover several
 * languages, escaped and unterminated strings, a mixed-case language name, and unknown or empty
 * names falling back to plain text. A second test follows a C block comment across three calls on
 * one Highlighter.
 */
#include "markdown/highlight.h"

#include <gtest/gtest.h>

namespace markdown {
namespace {

using mark::Kind;

std::string describe(const std::vector<CodeToken>& tokens) {
  std::string out;
  for (const CodeToken& t : tokens) {
    if (t.kind == Kind::codeText) {
      out += t.text;
      continue;
    }
    // Any kind other than keyword, string or comment renders as N; in these cases that is
    // codeNumber.
    const char* tag = t.kind == Kind::codeKeyword   ? "K"
                      : t.kind == Kind::codeString  ? "S"
                      : t.kind == Kind::codeComment ? "C"
                                                    : "N";
    out += std::string("<") + tag + ":" + std::string(t.text) + ">";
  }
  return out;
}

TEST(Highlighter, Lines) {
  struct Case {
    std::string_view language, line, want;
  };
  const Case cases[] = {
      {"go", "func f() { return \"a\\\"b\" } // done", "<K:func> f() { <K:return> <S:\"a\\\"b\"> } <C:// done>"},
      {"Python", "x = 42 if ok else None  # note", "x = <N:42> <K:if> ok <K:else> <K:None>  <C:# note>"},
      {"sh", "echo 'it''s' $HOME", "<K:echo> <S:'it''s'> $HOME"},
      {"cpp", "int x2 = 0x1F;", "<K:int> x2 = <N:0x1F>;"},
      {"js", "const s = `tmpl ${a}`", "<K:const> s = <S:`tmpl ${a}`>"},
      {"sql", "SELECT id FROM t", "<K:SELECT> id <K:FROM> t"},
      {"json", "{\"a\": true, \"b\": 1.5}", "{<S:\"a\">: <K:true>, <S:\"b\">: <N:1.5>}"},
      {"c", "char *s = \"unterminated", "<K:char> *s = <S:\"unterminated>"},
      {"unknown-language", "return 1 // plain", "return 1 // plain"},
      {"", "if (x) {}", "if (x) {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // A fresh Highlighter for each case, so no open block comment carries from one case into the
    // next.
    Highlighter h(findLanguage(c.language));
    EXPECT_EQ(describe(h.line(c.line)), c.want);
  }
}

TEST(Highlighter, BlockCommentSpansLines) {
  Highlighter h(findLanguage("c"));
  EXPECT_EQ(describe(h.line("int a; /* starts")), "<K:int> a; <C:/* starts>");
  EXPECT_EQ(describe(h.line("still comment")), "<C:still comment>");
  EXPECT_EQ(describe(h.line("ends */ int b;")), "<C:ends */> <K:int> b;");
}

}  // namespace
}  // namespace markdown
