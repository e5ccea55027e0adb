#pragma once
// Display width of terminal text: escape sequences take no room, grapheme clusters are
// measured as one unit (wide characters and emoji 2 cells, combining marks 0).
#include <cstddef>
#include <string>
#include <string_view>

namespace style {

// Terminal cells `text` takes. CSI, OSC and other escape sequences count 0; control
// characters count 0; each grapheme cluster counts as the width of its base character
// (East Asian wide and emoji 2), raised to 2 by an emoji presentation selector or a
// flag pair. Newlines count 0: measure one line at a time.
int displayWidth(std::string_view text);

// `text` without its escape sequences.
std::string stripAnsi(std::string_view text);

// Cuts `text` so that it takes at most `width` cells, ending with `tail` when anything
// was cut. Escape sequences are kept (those after the cut too, so a closing reset is
// never lost) and a grapheme cluster is never split. Text that fits comes back unchanged.
std::string truncate(std::string_view text, int width, std::string_view tail = "");

// One piece of text: an escape sequence (width 0) or a grapheme cluster.
struct Segment {
  std::string_view text;
  int width = 0;
  bool escape = false;
};

// Walks `text` piece by piece. Invalid UTF-8 bytes come out as single clusters of width 1.
//   SegmentIterator it(text); Segment s; while (it.next(s)) { ... }
class SegmentIterator {
 public:
  explicit SegmentIterator(std::string_view text) : text_(text) {}
  bool next(Segment& out);
  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// True when a grapheme cluster boundary falls between `cluster` (one whole cluster, as
// SegmentIterator gives it) and `next` drawn right after it: then the two measure the
// same together as apart.
bool breaksBetween(std::string_view cluster, std::string_view next);

// Length in bytes of the escape sequence that starts at text[pos] (which must be ESC).
// An unterminated sequence runs to the end of the text.
std::size_t escapeLength(std::string_view text, std::size_t pos);

// Width of one codepoint as a cluster base (0 for controls and combining marks).
int codepointWidth(char32_t cp);

}  // namespace style
