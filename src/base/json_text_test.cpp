/*
 * Checks escapeJsonHtml on plain text, markup characters, both line separators, and another
 * character sharing their lead byte that must stay unchanged.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

TEST(EscapeJsonHtml, EscapesMarkupAndLineSeparators) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"({"a":"b"})", R"({"a":"b"})"},
      {"markup", R"({"q":"a<b>&c"})", R"({"q":"a\u003cb\u003e\u0026c"})"},
      {"line separators", "\"x\u2028y\u2029z\"", R"("x\u2028y\u2029z")"},
      {"other e2 sequences kept", "\"\u2026\"", "\"\u2026\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::escapeJsonHtml(c.in), c.want);
  }
}
