/*
 * Table test of printableText: each case gives the input, the mode and the exact expected output,
 * and is reported by name through SCOPED_TRACE.
 */
#include "style/printable.h"

#include <gtest/gtest.h>

namespace style {
namespace {

TEST(PrintableText, ShowsControlsAsTheCallerAsks) {
  struct Case {
    std::string_view name, text;
    Controls how;
    std::string_view want;
  };
  // The last two cases guard the C2 check. C2 before A9 is ©, not a C1 control, and a C2 with no
  // following byte is copied unchanged.
  const Case cases[] = {
      {"plain text unchanged", "héllo 日本", Controls::pictures, "héllo 日本"},
      {"escape as a picture", "a\x1b[2Jb\x07", Controls::pictures, "a\u241b[2Jb\u2407"},
      {"tab and line feed kept with pictures", "a\tb\nc\r", Controls::pictures, "a\tb\nc\u240d"},
      {"delete as a picture", "a\x7f", Controls::pictures, "a\u2421"},
      {"every control replaced", "a\x1b]0;t\x07\tb\n\x7f", Controls::replacement,
       "a\uFFFD]0;t\uFFFD\uFFFDb\uFFFD\uFFFD"},
      {"C1 controls replaced", "a\u009bb\u0085", Controls::pictures, "a\uFFFDb\uFFFD"},
      {"C1 controls replaced too", "\u009b", Controls::replacement, "\uFFFD"},
      {"a Latin-1 letter after C2 is not a control", "\u00a9 \u00c2", Controls::replacement, "\u00a9 \u00c2"},
      {"a lone C2 at the end stays", "x\xc2", Controls::pictures, "x\xc2"},
  };
  // EXPECT_EQ does not stop the loop, so every case is checked even after a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printableText(c.text, c.how), c.want);
  }
}

}  // namespace
}  // namespace style
