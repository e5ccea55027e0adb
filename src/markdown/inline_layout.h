#pragma once
// Word wrapping of styled inline text (the contents of a paragraph, heading or table cell).
#include "markdown/theme.h"

#include <cstdint>
#include <string>
#include <vector>

namespace markdown {

// A piece of inline text and its style key. A span whose key has `hardBreak` set ends the
// line instead.
struct Span {
  std::string text;
  std::uint32_t key = 0;
};
constexpr std::uint32_t hardBreak = 1u << 31;

// One output line: styled text and its width in cells.
struct Line {
  std::string text;
  int width = 0;
};

// Lays the spans out in lines of at most `width` cells. Runs of spaces become one space and
// disappear at line ends; lines break at spaces and around wide (CJK) characters; a word
// longer than a line is broken between grapheme clusters. Widths are measured as drawn,
// clusters that form across pieces included; a line that would start with a joining mark
// (a combining accent, a variation selector) gets a no-break space as its base. Only a
// single grapheme cluster wider than `width` makes a line wider than `width`.
std::vector<Line> layoutSpans(const std::vector<Span>& spans, int width, StyleCache& styles);

// Widths of the spans laid out on unlimited lines: the widest line and the widest word.
struct Extent {
  int natural = 0;
  int longestWord = 0;
};
Extent measureSpans(const std::vector<Span>& spans, StyleCache& styles);

// True when `text` starts with a mark that joins whatever character stands before it
// (a combining accent, a variation selector, a joiner).
bool startsWithJoiner(std::string_view text);

// `text` with a no-break space put before every grapheme cluster that starts with a
// joining mark (a combining accent or a variation selector at the start of the text, or
// after a control character), so that no mark can join whatever is drawn before it.
std::string baseJoiningMarks(std::string text);

// Display width of text without escape sequences, quick for ASCII.
int textWidth(std::string_view text);

// Splits `text` after at most `width` cells, between grapheme clusters; at least one
// cluster goes into the head. Returns the length of the head in bytes.
std::size_t splitAtWidth(std::string_view text, int width, int* headWidth = nullptr);

}  // namespace markdown
