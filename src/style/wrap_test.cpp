/*
 * Checks wrap, hardWrap and splitLines against fixed inputs and expected outputs. A property test
 * also checks that no wrapped line is wider than allowed.
 */
#include "style/wrap.h"

#include "style/width.h"

#include <gtest/gtest.h>

namespace style {
namespace {

TEST(Wrap, BreaksAtDisplayWidth) {
  struct Case {
    std::string_view name, input;
    int width;
    std::string_view want;
  };
  // 'long word broken' at 4 gives 'abcd', 'efgh', 'ij', then 'kl' alone, because 'ij kl' would
  // need 5 cells.
  const Case cases[] = {
      {"fits", "hello", 10, "hello"},
      {"at spaces", "the quick brown fox", 10, "the quick\nbrown fox"},
      {"drops spaces at break", "aaa    bbb", 5, "aaa\nbbb"},
      {"keeps indentation", "  indented text", 10, "  indented\ntext"},
      {"keeps hard breaks", "a b\n\nc d", 3, "a b\n\nc d"},
      {"long word broken", "abcdefghij kl", 4, "abcd\nefgh\nij\nkl"},
      {"wide chars", "日本語", 4, "日本\n語"},
      {"wide char does not fit odd width", "日本語", 3, "日\n本\n語"},
      {"emoji cluster kept whole", "ab👍🏽cd", 3, "ab\n👍🏽c\nd"},
      {"width below one", "abc", 0, "abc"},
      {"trailing space that fits", "ab ", 5, "ab "},
      {"empty", "", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap(c.input, c.width), c.want);
  }
}

TEST(Wrap, LinesNeverExceedWidth) {
  std::string text;
  // Mixes wide characters, a combining mark and a word longer than most widths, so every width
  // meets each kind of break.
  for (int i = 0; i < 50; ++i) text += "word日本 x\u0301 supercalifragilistic ";
  for (int width : {1, 2, 3, 7, 13, 40}) {
    const std::string wrapped = wrap(text, width);
    // The bound is max(width, 2): a two-cell character cannot be split, so at width 1 it sits
    // alone on a line two cells wide.
    for (std::string_view line : splitLines(wrapped))
      EXPECT_LE(displayWidth(line), std::max(width, 2)) << "width " << width << " line " << line;
  }
}

TEST(Wrap, CarriesStylesAcrossBreaks) {
  // The bold run spans the soft break, so the first line ends with a reset and the second reopens
  // bold.
  EXPECT_EQ(wrap("\x1b[1mhello world\x1b[0m", 5), "\x1b[1mhello\x1b[0m\n\x1b[1mworld\x1b[0m");
  // A style that starts mid-line is reopened on the next line only.
  EXPECT_EQ(wrap("ab \x1b[31mcd ef\x1b[0m gh", 5), "ab \x1b[31mcd\x1b[0m\n\x1b[31mef\x1b[0m gh");
}

TEST(HardWrap, BreaksExactly) {
  // Spaces count as cells here, so the second line keeps its space in the middle.
  EXPECT_EQ(hardWrap("hello world", 4), "hell\no wo\nrld");
  EXPECT_EQ(hardWrap("日本語", 3), "日\n本\n語");
}

TEST(SplitLines, KeepsEmptyLines) {
  EXPECT_EQ(splitLines(""), std::vector<std::string_view>{""});
  EXPECT_EQ(splitLines("a\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

}  // namespace
}  // namespace style
