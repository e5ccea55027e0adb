#pragma once
// Text from outside (the assistant's reply) must not reach the terminal as control codes:
// an escape sequence in a reply could recolour, move the cursor, retitle the window or
// write the clipboard.
#include <string>
#include <string_view>

namespace markdown {

// `text` with C0 controls other than tab and line feed shown as their control pictures
// (ESC as "␛"), DEL as "␡" and C1 controls as U+FFFD. Nothing else changes.
std::string printableText(std::string_view text);

// Appends `text` with tabs expanded to the next multiple of 4 columns, counting
// columns from the start of `text` (which holds no line feed).
void appendTabsExpanded(std::string& out, std::string_view text);

}  // namespace markdown
