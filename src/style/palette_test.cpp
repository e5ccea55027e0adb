/*
 * Tests COLORFGBG parsing, the light/dark call for known colours, and how setBackground changes
 * which variant palette() returns. It also checks that each text colour of the light variant keeps
 * its contrast, both in true colour and after reduction to 256 colours.
 */
#include "style/palette.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>

namespace style {
namespace {

TEST(Palette, ColorFgBgNamesTheBackground) {
  struct Case {
    std::string_view value;
    std::optional<Background> want;
  };
  // The cases cover two and three fields, basic colours, 256-colour entries resolved through RGB,
  // and fields that are missing, non-numeric, out of range or padded.
  const Case cases[] = {
      {"0;15", Background::light},
      {"0;7", Background::light},
      {"15;0", Background::dark},
      {"7;0", Background::dark},
      {"0;default;15", Background::light},
      {"15;default;0", Background::dark},
      {"12;8", Background::dark},
      {"0;11", Background::light},
      {"0;9", Background::light},
      {"7;4", Background::dark},
      {"0;255", Background::light},
      {"15;16", Background::dark},
      {"15;232", Background::dark},
      {"0;231", Background::light},
      {"15;default", std::nullopt},
      {"15", std::nullopt},
      {"", std::nullopt},
      {"0;", std::nullopt},
      {"0;15x", std::nullopt},
      {"0;-1", std::nullopt},
      {"0;256", std::nullopt},
      {"0; 15", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(backgroundFromColorFgBg(c.value), c.want);
  }
}

TEST(Palette, BackgroundOfAColour) {
  struct Case {
    std::uint32_t rgb;
    Background want;
  };
  const Case cases[] = {
      {0xFFFFFF, Background::light}, {0xFDF6E3, Background::light}, {0xC0C0C0, Background::light},
      {0x000000, Background::dark},  {0x002B36, Background::dark},  {0x1E1E1E, Background::dark},
      {0x303446, Background::dark},  {0x0000FF, Background::dark},  {0xFFFF00, Background::light},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:06X}", c.rgb));
    EXPECT_EQ(backgroundOf(c.rgb), c.want);
  }
}

TEST(Palette, SetBackgroundPicksTheVariant) {
  // This relies on no earlier test in the process having changed the background. The test resets
  // it to dark at the end so later tests start from the default.
  ASSERT_EQ(background(), Background::dark);
  // Comparing addresses checks that palette() hands back the same static variant, not a copy.
  EXPECT_EQ(&palette(), &palette(Background::dark));
  setBackground(Background::light);
  EXPECT_EQ(&palette(), &palette(Background::light));
  setBackground(Background::dark);
  EXPECT_EQ(&palette(), &palette(Background::dark));
  // The specified colours for dark backgrounds stay as they are.
  EXPECT_EQ(palette(Background::dark).accent, Color::hex("#FF6B35"));
  EXPECT_EQ(palette(Background::dark).codeBackground, Color::hex("#1F2937"));
}

// Luminance and contrast are computed here separately from palette.cpp's private linear, so the
// check does not rest on it.
double luminance(std::uint32_t rgb) {
  auto linear = [](std::uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb >> 16 & 0xFF) + 0.7152 * linear(rgb >> 8 & 0xFF) + 0.0722 * linear(rgb & 0xFF);
}

double contrast(std::uint32_t a, std::uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  // The ratio runs from 1 to 21: white on black gives 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour a 256-colour terminal shows for entry `n` (16..255).
std::uint32_t shown256(int n) {
  // This repeats the palette table apart from ansi256Rgb, so the 256-colour check does not depend
  // on that function.
  if (n >= 232) {
    const auto v = static_cast<std::uint32_t>(8 + 10 * (n - 232));
    return v << 16 | v << 8 | v;
  }
  static constexpr std::uint32_t levels[] = {0, 95, 135, 175, 215, 255};
  const int i = n - 16;
  return levels[i / 36] << 16 | levels[i / 6 % 6] << 8 | levels[i % 6];
}

// Every text colour of the light variant reads on white and on the code background, in
// true colour and as the nearest of 256 colours.
TEST(Palette, LightVariantReadsOnWhite) {
  const Palette& p = palette(Background::light);
  const std::pair<std::string_view, Color> texts[] = {
      {"accent", p.accent},       {"grey", p.grey},
      {"lightGrey", p.lightGrey}, {"blue", p.blue},
      {"amber", p.amber},         {"red", p.red},
      {"green", p.green},         {"violet", p.violet},
      {"codeText", p.codeText},   {"inlineCode", p.inlineCode},
      {"series 7", p.series[6]},  {"series 8", p.series[7]},
  };
  for (const auto& [name, color] : texts) {
    SCOPED_TRACE(name);
    // A missing rgb ends the test here, before the dereferences below.
    ASSERT_TRUE(color.rgb.has_value());
    // In the light variant both code backgrounds are #F3F4F6, so each colour meets the same two
    // backgrounds plus white.
    for (std::uint32_t bg : {0xFFFFFFu, *p.codeBackground.rgb, *p.inlineCodeBackground.rgb}) {
      EXPECT_GE(contrast(*color.rgb, bg), 4.5) << fmt::format("on {:06X}", bg);
      // Rounding both colours to their nearest palette entries can move them closer together, so
      // the 256-colour check asks for 3.0 rather than 4.5.
      EXPECT_GE(contrast(shown256(toAnsi256(*color.rgb)), shown256(toAnsi256(bg))), 3.0)
          << fmt::format("256 colours, on {:06X}", bg);
    }
  }
  // The code backgrounds stay light, so code blocks do not turn into dark slabs.
  EXPECT_EQ(backgroundOf(*p.codeBackground.rgb), Background::light);
  EXPECT_EQ(backgroundOf(*p.inlineCodeBackground.rgb), Background::light);
}

}  // namespace
}  // namespace style
