/*
 * Turns 24-bit colours into SGR colour parameters for the active ColorProfile. hex and fromRGB
 * pack values as 0xRRGGBB. detectColorProfile reads the environment, while setColorProfile and
 * colorProfile share one atomic. toAnsi256 and ansi256Rgb map between RGB and the xterm 256-colour
 * palette, and colorParams uses that mapping for the ansi256 profile.
 */
#include "style/color.h"

#include <fmt/format.h>
#include <atomic>
#include <cstdlib>

namespace style {
namespace {

// Relaxed ordering is enough because only the enum value itself is shared; no other data is
// published with it.
std::atomic<ColorProfile> gProfile{ColorProfile::trueColor};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex character, which makes hex return an unset colour.
  return -1;
}

int sq(int v) { return v * v; }

}  // namespace

Color Color::hex(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  // Only one '#' is stripped, so "#" alone leaves an empty view and is rejected here.
  if (hex.size() != 3 && hex.size() != 6) return {};
  std::uint32_t value = 0;
  for (char c : hex) {
    int d = hexDigit(c);
    if (d < 0) return {};
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  if (hex.size() == 3) {
    std::uint32_t r = (value >> 8) & 0xF, g = (value >> 4) & 0xF, b = value & 0xF;
    // Multiplying a short-form digit by 17 repeats it (0xF * 17 = 0xFF): "#f80" becomes 0xFF8800.
    value = (r * 17) << 16 | (g * 17) << 8 | (b * 17);
  }
  return Color{value};
}

Color Color::fromRGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return Color{std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b};
}

ColorProfile detectColorProfile() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return ColorProfile::noColor;
  std::string_view colorterm = std::getenv("COLORTERM") ? std::getenv("COLORTERM") : "";
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::trueColor;
  std::string_view term = std::getenv("TERM") ? std::getenv("TERM") : "";
  if (term == "dumb") return ColorProfile::noColor;
  if (term.ends_with("-direct") || term.find("truecolor") != std::string_view::npos) return ColorProfile::trueColor;
  return ColorProfile::ansi256;
}

void setColorProfile(ColorProfile profile) { gProfile.store(profile, std::memory_order_relaxed); }
ColorProfile colorProfile() { return gProfile.load(std::memory_order_relaxed); }

// The levels of each channel in the 6x6x6 colour cube of the xterm 256-colour palette.
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int toAnsi256(std::uint32_t rgb) {
  const int r = static_cast<int>((rgb >> 16) & 0xFF);
  const int g = static_cast<int>((rgb >> 8) & 0xFF);
  const int b = static_cast<int>(rgb & 0xFF);
  auto nearestLevel = [](int v) {
    // The cut-offs are midpoints between cube levels: 48 lies between 0 and 95, and 115 between 95
    // and 135. Above that the levels are 40 apart, so (v - 35) / 40 rounds to the nearest: 194
    // gives 3 (175) and 195 gives 4 (215).
    if (v < 48) return 0;
    if (v < 115) return 1;
    return (v - 35) / 40;
  };
  const int ri = nearestLevel(r), gi = nearestLevel(g), bi = nearestLevel(b);
  const int cubeDist = sq(kCubeLevels[ri] - r) + sq(kCubeLevels[gi] - g) + sq(kCubeLevels[bi] - b);
  const int avg = (r + g + b) / 3;
  // Grey ramp entries are 8 + 10k for k = 0..23. (avg - 3) / 10 picks the nearest one, clamped at
  // both ends. For 0x808080, avg 128 gives index 12, grey 128 and distance 0, which beats the
  // cube's 135 at distance 147, so the result is 244.
  const int greyIndex = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 3) / 10);
  const int grey = 8 + greyIndex * 10;
  const int greyDist = sq(grey - r) + sq(grey - g) + sq(grey - b);
  // The comparison is strict, so a tie goes to the cube entry.
  if (greyDist < cubeDist) return 232 + greyIndex;
  return 16 + 36 * ri + 6 * gi + bi;
}

std::uint32_t ansi256Rgb(int index) {
  if (index >= 232) {
    const auto v = static_cast<std::uint32_t>(8 + 10 * (index - 232));
    return v << 16 | v << 8 | v;
  }
  const int i = index - 16;
  auto level = [](int l) { return static_cast<std::uint32_t>(kCubeLevels[l]); };
  return level(i / 36) << 16 | level(i / 6 % 6) << 8 | level(i % 6);
}

std::string colorParams(Color c, ColorProfile profile, bool background) {
  // An unset colour gives no parameters under any profile.
  if (!c.rgb) return {};
  const int base = background ? 48 : 38;
  const std::uint32_t v = *c.rgb;
  switch (profile) {
    case ColorProfile::noColor: return {};
    case ColorProfile::ansi256: return fmt::format("{};5;{}", base, toAnsi256(v));
    case ColorProfile::trueColor:
      return fmt::format("{};2;{};{};{}", base, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  // Reached only when the profile holds a value outside the three enumerators.
  return {};
}

}  // namespace style
