/*
 * Checks quote against a table covering each escape form, invalid and truncated UTF-8, and
 * printable versus non-printable non-ASCII text, then checks that decodeUtf8 rejects bad sequences
 * and that valid ones round-trip.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikeTheConsoleExpects) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "prod", "\"prod\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("x\x01y", 3), R"("x\x01y")"},
      {"del", "\x7f", R"("\x7f")"},
      {"invalid utf8", "\xff", R"("\xff")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"printable non-ascii", "日本 ✅", "\"日本 ✅\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"astral private use", "\U000F0000", R"("\U000f0000")"},
      {"emoji", "🔍", "\"🔍\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::quote(c.input), c.want);
  }
}

TEST(Utf8, DecodeRejectsOverlongAndSurrogates) {
  EXPECT_EQ(base::decodeUtf8("\xc0\xaf").length, 0u);
  // ED A0 80 decodes to U+D800, a UTF-16 surrogate.
  EXPECT_EQ(base::decodeUtf8("\xed\xa0\x80").length, 0u);
  // F4 90 80 80 decodes to 0x110000, one past the largest Unicode code point.
  EXPECT_EQ(base::decodeUtf8("\xf4\x90\x80\x80").length, 0u);
  auto d = base::decodeUtf8("€");
  EXPECT_EQ(d.cp, U'€');
  EXPECT_EQ(d.length, 3u);
  std::string out;
  base::appendUtf8(out, U'😀');
  EXPECT_EQ(out, "😀");
}

}  // namespace
