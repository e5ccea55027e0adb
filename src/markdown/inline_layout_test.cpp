/*
 * Checks the inline layout against expected results. Each wrapping case is laid out with a default
 * theme, each line's reported width is compared with its measured display width, and the escapes
 * are stripped so that expected results can be written as plain text. Further tests check that a
 * styled run gets a single style sequence, the natural and longest-word widths from measureSpans,
 * and that splitAtWidth keeps whole clusters and takes at least one.
 */
#include "markdown/inline_layout.h"

#include "style/width.h"

#include <gtest/gtest.h>

namespace markdown {
namespace {

// Lays out plain spans and returns the lines without colours, joined by '|'.
std::string layout(const std::vector<Span>& spans, int width) {
  const Theme theme;
  StyleCache styles(theme);
  std::string out;
  for (const Line& l : layoutSpans(spans, width, styles)) {
    // This runs for every case, so each case also checks that Line::width agrees with the text as
    // drawn, escape sequences included.
    EXPECT_EQ(style::displayWidth(l.text), l.width) << l.text;
    if (!out.empty()) out += '|';
    out += style::stripAnsi(l.text);
  }
  return out;
}

// A single span with key 0, so the text is unstyled.
std::vector<Span> text(std::string s) { return {Span{std::move(s), 0}}; }

TEST(LayoutSpans, Wrapping) {
  struct Case {
    std::string_view name;
    std::vector<Span> spans;
    int width;
    std::string_view want;
  };
  const Case cases[] = {
      {"fits", text("hello world"), 20, "hello world"},
      {"exact fit", text("hello world"), 11, "hello world"},
      {"breaks at spaces", text("aaa bbb ccc"), 7, "aaa bbb|ccc"},
      {"runs of spaces collapse", text("  a    b  "), 20, "a b"},
      {"tabs and line feeds are spaces", text("a\tb\nc"), 20, "a b c"},
      {"hard break", {Span{"a", 0}, Span{{}, hardBreak}, Span{"b", 0}}, 20, "a|b"},
      {"two hard breaks give an empty line",
       {Span{"a", 0}, Span{{}, hardBreak}, Span{{}, hardBreak}, Span{"b", 0}},
       20,
       "a||b"},
      {"styles do not split a word", {Span{"ab", mark::bold}, Span{"cd", 0}, Span{" ef", 0}}, 4, "abcd|ef"},
      {"long word alone is cut", text("abcdefghij"), 4, "abcd|efgh|ij"},
      {"long word after a nearly full line starts a new one", text("see it abcdefghijkl"), 8, "see it|abcdefgh|ijkl"},
      {"long word fills a line that is mostly free", text("a abcdefghij"), 6, "a abcd|efghij"},
      {"cjk breaks between characters", text("日本語の文章です"), 6, "日本語|の文章|です"},
      {"cjk next to latin without a space", text("abc日本"), 5, "abc日|本"},
      {"korean breaks only at spaces", text("서울 리전 지연 시간이"), 10, "서울 리전|지연|시간이"},
      {"wide character at width 1", text("日本"), 1, "日|本"},
      {"emoji cluster kept whole", text("ab 👨‍👩‍👧 cd"), 4, "ab|👨‍👩‍👧|cd"},
      {"combining mark stays with its letter", text("cafe\u0301 ok"), 4, "cafe\u0301|ok"},
      {"empty", text(""), 10, ""},
      // A variation selector joins the space before it into one cluster two cells wide.
      {"variation selector after a space", text("x \uFE0F"), 3, "x \uFE0F"},
      {"variation selector after a space does not fit", text("x \uFE0F"), 2, "x|\u00A0\uFE0F"},
      {"mark joins across spans", {Span{"abcd", 0}, Span{"\uFE0F", 0}}, 4, "abcd|\u00A0\uFE0F"},
      {"mark joins across spans and fits", {Span{"abc", 0}, Span{"\uFE0F", 0}}, 4, "abc\uFE0F"},
      {"a line never starts with a joining mark", text("\u0301ab"), 10, "\u00A0\u0301ab"},
  };
  for (const Case& c : cases) {
    // Failures inside the loop are labelled with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(c.spans, c.width), c.want);
  }
}

TEST(LayoutSpans, StylesEachRunOnce) {
  const Theme theme;
  StyleCache styles(theme);
  // The first span is bold and the second is plain, so the line holds one styled run followed by
  // plain text.
  const auto lines = layoutSpans({Span{"one two", mark::bold}, Span{" three", 0}}, 80, styles);
  ASSERT_EQ(lines.size(), 1u);
  const std::string bold = style::Style().bold().sgr();
  // One bold sequence for both words of the first span, not one per word, then a single reset
  // before the plain text.
  EXPECT_EQ(lines[0].text, bold + "one two\x1b[0m three");
}

TEST(MeasureSpans, NaturalWidthAndLongestWord) {
  const Theme theme;
  StyleCache styles(theme);
  // The hard break gives two lines: "alpha be" is 8 cells and "gamma delta epsilon" is 19, so
  // natural is 19. The longest word is "epsilon", at 7 cells.
  const Extent e = measureSpans({Span{"alpha be", 0}, Span{{}, hardBreak}, Span{"gamma delta epsilon", 0}}, styles);
  EXPECT_EQ(e.natural, 19);
  EXPECT_EQ(e.longestWord, 7);
  // The three wide characters can break between each other, so each is a word of 2 cells, and the
  // line is 6 cells.
  const Extent cjk = measureSpans(text("日本語"), styles);
  EXPECT_EQ(cjk.natural, 6);
  EXPECT_EQ(cjk.longestWord, 2);
  // Measured as drawn: the space and the variation selector make one wide cluster, and
  // a word that starts with the selector is drawn on a no-break space.
  const Extent joined = measureSpans(text("x \uFE0F"), styles);
  EXPECT_EQ(joined.natural, 3);
  EXPECT_EQ(joined.longestWord, 2);
}

TEST(SplitAtWidth, NeverSplitsAClusterAndTakesAtLeastOne) {
  int w = 0;
  // Four ASCII bytes make four cells, so the head is 4 bytes long and 4 cells wide.
  EXPECT_EQ(splitAtWidth("abcdef", 4, &w), 4u);
  EXPECT_EQ(w, 4);
  // Taking a second character would make 4 cells, which exceeds 3, so the head is the first 3-byte
  // character.
  EXPECT_EQ(splitAtWidth("日本語", 3, &w), 3u);  // one character of 2 cells
  EXPECT_EQ(w, 2);
  EXPECT_EQ(splitAtWidth("日本語", 1, &w), 3u);  // too narrow: one character anyway
  EXPECT_EQ(w, 2);
}

}  // namespace
}  // namespace markdown
