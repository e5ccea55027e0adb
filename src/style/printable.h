#pragma once
// Text from outside (the assistant's reply, a chart's title, a tool's name) must not
// reach the terminal as control codes: an escape sequence in it could recolour, move the
// cursor, retitle the window or write the clipboard. One sanitiser for all of it; the
// callers differ only in how a control character is shown.
#include <string>
#include <string_view>

namespace style {

enum class Controls {
  pictures,     // C0 controls other than tab and line feed as control pictures (ESC as "␛"), DEL as "␡"
  replacement,  // every C0 control (tab and line feed too) and DEL as U+FFFD
};

// `text` with its control characters shown as `how` says and C1 controls (U+0080 to
// U+009F) as U+FFFD. Nothing else changes.
std::string printableText(std::string_view text, Controls how = Controls::pictures);

}  // namespace style
