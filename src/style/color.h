#pragma once
// Colours for terminal text: 24-bit values, reduced to what the terminal can show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace style {

struct Color {
  std::optional<std::uint32_t> rgb;  // 0xRRGGBB; empty = terminal default

  // "#RRGGBB" or "#RGB" (the '#' may be left out); anything else gives an unset colour.
  static Color hex(std::string_view hex);
  static Color fromRGB(std::uint8_t r, std::uint8_t g, std::uint8_t b);
  bool isSet() const { return rgb.has_value(); }
  bool operator==(const Color&) const = default;
};

// What the terminal can show. Colours are reduced to the active profile when styles render.
enum class ColorProfile { noColor, ansi256, trueColor };

// Reads the environment: NO_COLOR (non-empty) -> noColor; COLORTERM "truecolor" or "24bit"
// -> trueColor; TERM "dumb" -> noColor; TERM ending in "-direct" or naming "truecolor" ->
// trueColor; anything else -> ansi256.
ColorProfile detectColorProfile();

// The profile every Style::render uses. Starts as trueColor; a program sets it once at
// start-up, usually to detectColorProfile(). Thread-safe.
void setColorProfile(ColorProfile profile);
ColorProfile colorProfile();

// The nearest entry of the xterm 256-colour palette (cube 16..231 or grey ramp 232..255).
int toAnsi256(std::uint32_t rgb);
// The colour of entry `index` (16..255) of that palette.
std::uint32_t ansi256Rgb(int index);

// SGR parameters for a colour under `profile`: "38;2;R;G;B", "38;5;N", or "" when the colour
// is unset or the profile has no colour. `background` selects 48 instead of 38.
std::string colorParams(Color c, ColorProfile profile, bool background = false);

}  // namespace style
