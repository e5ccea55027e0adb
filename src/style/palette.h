#pragma once
// The program's colours, in one place: the chat, the Markdown renderer, the charts and
// the terminal UI demo all draw with these.
#include "style/color.h"

#include <array>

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

// The palette in use: made for dark terminal backgrounds. Built on first use; thread-safe.
const Palette& palette();

}  // namespace style
