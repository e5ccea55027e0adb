/*
 * Table tests for the width module. They cover display widths of scripts, clusters, emoji and
 * escapes; stripping and truncating escaped text; the iterator's segments; and breaksBetween
 * checked against the iterator itself.
 */
#include "style/width.h"

#include <gtest/gtest.h>

namespace style {
namespace {

TEST(DisplayWidth, CountsTerminalCells) {
  struct Case {
    std::string_view name, text;
    int want;
  };
  // The invalid case splits its literal after \xff because a hex escape would otherwise also take
  // the b. Controls count 0 and CR LF is one zero-width cluster, so "a\tb\r\n" is 2. The keycap's
  // digit leaves the fast path because a non-ASCII byte follows it, and U+FE0F then widens it to
  // 2.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"cjk", "日本語", 6},
      {"mixed", "a日b", 4},
      {"combining acute", "e\u0301te\u0301", 3},
      {"lone combining mark", "\u0301", 0},
      {"emoji", "😀", 2},
      {"emoji with skin tone", "👍🏽", 2},
      {"zwj family", "👨\u200d👩\u200d👧", 2},
      {"heart with emoji selector", "\u2764\ufe0f", 2},
      {"keycap", "1\ufe0f\u20e3", 2},
      {"flag", "🇩🇪", 2},
      {"two flags", "🇩🇪🇫🇷", 4},
      {"sgr colour", "\x1b[38;2;255;0;0mred\x1b[0m", 3},
      {"osc hyperlink", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"osc with bel", "\x1b]0;title\adone", 4},
      {"controls", "a\tb\r\n", 2},
      {"invalid utf-8",
       "a\xff"
       "b",
       3},
      {"hangul jamo", "\u1100\u1161", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayWidth(c.text), c.want);
  }
}

TEST(StripAnsi, RemovesEscapeSequences) {
  EXPECT_EQ(stripAnsi("\x1b[1;3mbold\x1b[0m and \x1b]8;;u\x1b\\x\x1b]8;;\x1b\\"), "bold and x");
  EXPECT_EQ(stripAnsi("plain"), "plain");
  // An unterminated CSI runs to the end of the text, so nothing after "cut " is kept.
  EXPECT_EQ(stripAnsi("cut \x1b[38;2"), "cut ");
}

TEST(Truncate, CutsToWidthWithTail) {
  struct Case {
    std::string_view name, text;
    int width;
    std::string_view tail, want;
  };
  // The cases cover room taken by the tail, wide characters that would be split, and escapes after
  // the cut, which are kept so the bold is still reset.
  const Case cases[] = {
      {"fits", "hello", 5, "…", "hello"},
      {"cut with tail", "hello world", 8, "…", "hello w…"},
      {"cut without tail", "hello world", 5, "", "hello"},
      {"never splits wide char", "日本語", 5, "", "日本"},
      {"wide char and tail", "日本語です", 5, "…", "日本…"},
      {"keeps cluster whole", "e\u0301e\u0301e\u0301", 2, "", "e\u0301e\u0301"},
      {"keeps trailing reset", "\x1b[1mhello world\x1b[0m", 6, "…", "\x1b[1mhello…\x1b[0m"},
      {"zero width", "abc", 0, "…", ""},
      {"tail wider than width", "abcdef", 2, "...", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = truncate(c.text, c.width, c.tail);
    EXPECT_EQ(got, c.want);
    // Besides the exact text, each result is checked to fit in the requested cells, with a
    // negative width treated as 0.
    EXPECT_LE(displayWidth(got), std::max(0, c.width));
  }
}

TEST(SegmentIterator, SplitsIntoClustersAndEscapes) {
  // The combining accent joins 日 and the skin-tone modifier joins 👍, so each pair is one 2-cell
  // segment.
  SegmentIterator it("a\x1b[1m日\u0301👍🏽");
  std::vector<std::pair<std::string, int>> got;
  Segment s;
  while (it.next(s)) got.emplace_back(std::string(s.text), s.escape ? -1 : s.width);
  // Escapes are listed with width -1 so they can be told apart from zero-width clusters in the
  // comparison.
  std::vector<std::pair<std::string, int>> want = {{"a", 1}, {"\x1b[1m", -1}, {"日\u0301", 2}, {"👍🏽", 2}};
  EXPECT_EQ(got, want);
}

TEST(BreaksBetween, AgreesWithTheClustersOfTheJoinedText) {
  struct Case {
    std::string_view name, cluster, next;
    bool breaks;
  };
  // Each case exercises one grapheme rule. Combining marks and variation selectors extend a
  // cluster, CR LF stays together, regional indicators pair up, ZWJ joins emoji, and a prepended
  // mark attaches to what follows. Escapes, invalid bytes and empty sides break.
  const Case cases[] = {
      {"two letters", "a", "b", true},
      {"two ideographs", "日", "本", true},
      {"space and variation selector", " ", "\uFE0F", false},
      {"letter and combining accent", "e", "\u0301", false},
      {"accented letter and another accent", "e\u0301", "\u0301", false},
      {"carriage return and line feed", "\r", "\n", false},
      {"two regional indicators", "\U0001F1EB", "\U0001F1F7", false},
      {"a flag and a third indicator", "\U0001F1EB\U0001F1F7", "\U0001F1E9", true},
      {"emoji, joiner and emoji", "\U0001F468\u200D", "\U0001F469", false},
      {"prepended mark and a letter", "\u0600", "a", false},
      {"escape sequence after a letter", "a", "\x1b[1m", true},
      {"invalid byte and an accent", "\xff", "\u0301", true},
      {"empty side", "", "\u0301", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(breaksBetween(c.cluster, c.next), c.breaks);
    // The oracle: the first segment of the joined text is the cluster alone exactly
    // when the two break apart.
    const std::string joined = std::string(c.cluster) + std::string(c.next);
    SegmentIterator it(joined);
    Segment first;
    // The oracle is skipped for an empty cluster, because the joined text then starts with `next`
    // itself.
    if (!c.cluster.empty() && it.next(first)) {
      EXPECT_EQ(first.text == c.cluster, c.breaks);
    }
  }
}

}  // namespace
}  // namespace style
