#pragma once
// The program's colours, in one place: the chat, the Markdown renderer, the charts and
// the terminal UI demo all draw with these. There are two variants of the one palette:
// the specified one for dark terminal backgrounds, and one with darker foregrounds for
// light backgrounds.
#include "style/color.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace style {

struct Palette {
  Color accent;     // titles, the assistant's label, bullets, the input's border, the spinner
  Color grey;       // hints, rules, axes, captions, table borders
  Color lightGrey;  // block quotes, open tasks, code block labels
  Color blue;       // the user's label, links
  Color amber;      // activity, approvals, numbers in code
  Color red;        // errors
  Color green;      // success, done tasks, strings in code
  Color violet;     // tools, keywords in code
  Color codeBackground;
  Color codeText;
  Color inlineCode;
  Color inlineCodeBackground;
  std::array<Color, 8> series;  // chart series, in order, repeated after the eighth
};

enum class Background { dark, light };

// "dark" or "light".
std::string_view backgroundName(Background background);

// The variant made for `background`. Built on first use; thread-safe.
const Palette& palette(Background background);

// The background the program draws on: dark until set. A program sets it once at start-up,
// before anything is drawn. Thread-safe.
void setBackground(Background background);
Background background();

// The palette for the program's background.
const Palette& palette();

// The background that COLORFGBG ("fg;bg" or "fg;other;bg", colour numbers as terminals set
// them) names: the last field is the background; white, light grey and the bright colours
// (7, 9-15) and light entries of the 256-colour palette are light, the rest dark. Empty when
// the value names no background ("default", malformed, empty).
std::optional<Background> backgroundFromColorFgBg(std::string_view value);

// Light when the colour is lighter than mid grey (relative luminance above 0.18, where
// dark text starts to read better on it than light text).
Background backgroundOf(std::uint32_t rgb);

}  // namespace style
