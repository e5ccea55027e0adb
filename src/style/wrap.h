#pragma once
// Word wrapping for styled terminal text.
#include <string>
#include <string_view>
#include <vector>

namespace style {

// Breaks `text` into lines of at most `width` cells, at spaces where it can; a word longer
// than a line is broken between grapheme clusters. Existing line breaks are kept, spaces
// at a soft break are dropped, leading indentation is kept. Escape sequences take no room,
// and styles carry over line breaks: a line that ends inside a styled span is closed with a
// reset and the next line reopens the span. A width below 1 returns the text unchanged.
std::string wrap(std::string_view text, int width);

// Like wrap, but breaks exactly at `width` cells without looking for spaces.
std::string hardWrap(std::string_view text, int width);

// Closes active SGR styles before every line break and reopens them after it, so each
// line can be drawn on its own.
std::string carryStyles(std::string_view text);

// Splits at '\n'. An empty text is one empty line; a trailing '\n' gives a last empty line.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace style
