/*
 * Tests of Style::render that compare exact escape output under a true-colour profile. They cover
 * inline styling, inner resets, reduction to the colour profile, and block layout with borders,
 * padding, width and alignment.
 */
#include "style/style.h"

#include "style/width.h"
#include "style/wrap.h"

#include <gtest/gtest.h>

namespace style {
namespace {

class StyleTest : public ::testing::Test {
 protected:
  // The colour profile is shared state, so each test starts and ends in true colour and a test
  // that changes it cannot affect the next.
  void SetUp() override { setColorProfile(ColorProfile::trueColor); }
  void TearDown() override { setColorProfile(ColorProfile::trueColor); }
};

TEST_F(StyleTest, EmptyStyleReturnsTextUnchanged) { EXPECT_EQ(Style().render("a\nb"), "a\nb"); }

TEST_F(StyleTest, RendersEachLineWithItsOwnReset) {
  Style s;
  s.foreground(Color::hex("#FF0000")).bold();
  EXPECT_EQ(s.render("ab\ncd"), "\x1b[1;38;2;255;0;0mab\x1b[0m\n\x1b[1;38;2;255;0;0mcd\x1b[0m");
  EXPECT_EQ(s.render("a\n\nb"), "\x1b[1;38;2;255;0;0ma\x1b[0m\n\n\x1b[1;38;2;255;0;0mb\x1b[0m");
}

TEST_F(StyleTest, AttributesInOrder) {
  Style s;
  s.bold().faint().italic().underline().strikethrough().background(Color::hex("#000"));
  EXPECT_EQ(s.render("x"), "\x1b[1;2;3;4;9;48;2;0;0;0mx\x1b[0m");
}

TEST_F(StyleTest, ReappliesAfterInnerReset) {
  Style bold;
  bold.bold();
  Style red;
  red.foreground(Color::hex("#F00"));
  // The inner render ends with a reset; the outer style turns bold back on after it, so "c" is
  // still bold.
  EXPECT_EQ(bold.render("a" + red.render("b") + "c"), "\x1b[1ma\x1b[38;2;255;0;0mb\x1b[0m\x1b[1mc\x1b[0m");
}

TEST_F(StyleTest, ColourFollowsProfile) {
  Style s;
  s.foreground(Color::hex("#FF0000")).italic();
  setColorProfile(ColorProfile::ansi256);
  // Under ansi256, pure red becomes palette index 196 in the 38;5 form.
  EXPECT_EQ(s.render("x"), "\x1b[3;38;5;196mx\x1b[0m");
  setColorProfile(ColorProfile::noColor);
  EXPECT_EQ(s.render("x"), "\x1b[3mx\x1b[0m");
  Style colourOnly;
  colourOnly.foreground(Color::hex("#FF0000"));
  // With no colour support and no attributes the SGR is empty, so render returns the text
  // unchanged.
  EXPECT_EQ(colourOnly.render("x"), "x");
}

TEST_F(StyleTest, RoundedBorderWithPadding) {
  Style s;
  s.border(Border::rounded()).padding(0, 1);
  EXPECT_EQ(s.render("hi\nthere"),
            "╭───────╮\n"
            "│ hi    │\n"
            "│ there │\n"
            "╰───────╯");
}

TEST_F(StyleTest, BorderInColour) {
  Style s;
  s.border(Border::rounded()).borderForeground(Color::hex("#00FF00"));
  const std::string g = "\x1b[38;2;0;255;0m", r = "\x1b[0m";
  EXPECT_EQ(s.render("ab"), g + "╭──╮" + r + "\n" + g + "│" + r + "ab" + g + "│" + r + "\n" + g + "╰──╯" + r);
}

TEST_F(StyleTest, FixedWidthWrapsWords) {
  Style s;
  s.width(12).padding(1, 2);
  // Width 12 less 2 cells of padding on each side wraps at 8 cells; the top and bottom padding
  // each add a blank 12-cell row.
  EXPECT_EQ(s.render("one two three four"),
            "            \n"
            "  one two   \n"
            "  three     \n"
            "  four      \n"
            "            ");
}

TEST_F(StyleTest, AlignsInsideWidth) {
  Style s;
  s.width(7).align(Align::center);
  EXPECT_EQ(s.render("abc"), "  abc  ");
  s.align(Align::right);
  EXPECT_EQ(s.render("abc\nd"), "    abc\n      d");
}

TEST_F(StyleTest, BlockLinesShareOneWidth) {
  Style s;
  s.border(Border::normal()).width(10).foreground(Color::hex("#123456"));
  std::string out = s.render("日本語のテキストを折り返す and some words");
  // Width 10 plus the two border cells gives 12 on every line, whatever the wrap does with the
  // wide characters.
  for (std::string_view line : splitLines(out)) EXPECT_EQ(displayWidth(line), 12) << line;
}

TEST_F(StyleTest, BackgroundFillsPadding) {
  Style s;
  s.background(Color::hex("#000")).paddingLeft(1);
  const std::string bg = "\x1b[48;2;0;0;0m", r = "\x1b[0m";
  // Each padding space is a separate run that carries only the background.
  EXPECT_EQ(s.render("a\nbc"), bg + " " + r + bg + "a" + r + bg + " " + r + "\n" + bg + " " + r + bg + "bc" + r);
}

}  // namespace
}  // namespace style
