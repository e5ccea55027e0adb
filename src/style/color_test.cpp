/*
 * Tests hex parsing, reduction to 256 colours and back, SGR parameter strings under each profile,
 * and profile detection from NO_COLOR, COLORTERM and TERM.
 */
#include "style/color.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace style {
namespace {

TEST(Color, ParsesHex) {
  struct Case {
    std::string_view input;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"#FF8800", 0xFF8800},     {"ff8800", 0xFF8800}, {"#f80", 0xFF8800},
      {"#000", 0x000000},        {"", std::nullopt},   {"#12345", std::nullopt},
      {"#GG0000", std::nullopt}, {"#", std::nullopt},  {"#1234567", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Color::hex(c.input).rgb, c.want);
  }
}

TEST(Color, ReducesToNearest256) {
  EXPECT_EQ(toAnsi256(0x000000), 16);
  EXPECT_EQ(toAnsi256(0xFFFFFF), 231);
  EXPECT_EQ(toAnsi256(0xFF0000), 196);
  EXPECT_EQ(toAnsi256(0x808080), 244);  // grey ramp beats the cube
  EXPECT_EQ(toAnsi256(0x5F87AF), 67);   // exact cube entry
}

TEST(Color, Ansi256EntriesReadBackAsThemselves) {
  EXPECT_EQ(ansi256Rgb(16), 0x000000u);
  EXPECT_EQ(ansi256Rgb(67), 0x5F87AFu);
  EXPECT_EQ(ansi256Rgb(231), 0xFFFFFFu);
  EXPECT_EQ(ansi256Rgb(232), 0x080808u);
  EXPECT_EQ(ansi256Rgb(255), 0xEEEEEEu);
  // The loop checks that every entry 16..255 reduces back to its own index. This shows that no two
  // entries share an RGB value and that the nearest search finds exact matches.
  for (int n = 16; n < 256; ++n) EXPECT_EQ(toAnsi256(ansi256Rgb(n)), n) << n;
}

TEST(Color, ParamsFollowProfile) {
  Color c = Color::hex("#0A141E");
  EXPECT_EQ(colorParams(c, ColorProfile::trueColor), "38;2;10;20;30");
  EXPECT_EQ(colorParams(c, ColorProfile::trueColor, true), "48;2;10;20;30");
  // 0x0A141E has average 20, which gives grey index 1 (18) at distance 212. The cube's black is at
  // distance 1400, so the grey wins: 232 + 1 = 233.
  EXPECT_EQ(colorParams(c, ColorProfile::ansi256), "38;5;233");
  EXPECT_EQ(colorParams(c, ColorProfile::noColor), "");
  EXPECT_EQ(colorParams(Color{}, ColorProfile::trueColor), "");
}

TEST(Color, DetectsProfileFromEnvironment) {
  support::ScopedEnv env;
  auto set = [&](const char* name, const char* value) {
    // A null table value becomes nullopt, which the cases use for an unset variable.
    env.set(name, value ? std::optional<std::string>(value) : std::nullopt);
  };
  struct Case {
    const char *noColor, *colorterm, *term;
    ColorProfile want;
  };
  const Case cases[] = {
      {"1", "truecolor", "xterm-256color", ColorProfile::noColor},
      {"", "truecolor", "xterm", ColorProfile::trueColor},  // empty NO_COLOR is ignored
      {nullptr, "24bit", "tmux-256color", ColorProfile::trueColor},
      {nullptr, nullptr, "xterm-256color", ColorProfile::ansi256},
      {nullptr, nullptr, "dumb", ColorProfile::noColor},
  };
  // Every case sets all three variables, so values from the previous case never carry over.
  for (const Case& c : cases) {
    set("NO_COLOR", c.noColor);
    set("COLORTERM", c.colorterm);
    set("TERM", c.term);
    EXPECT_EQ(detectColorProfile(), c.want) << (c.term ? c.term : "");
  }
}

}  // namespace
}  // namespace style
