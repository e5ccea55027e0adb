#pragma once
// Text of a reply as the terminal may show it.
#include "style/printable.h"

#include <string>
#include <string_view>

namespace markdown {

// printableText(text): C0 controls other than tab and line feed shown as their control
// pictures (ESC as "␛"), DEL as "␡" and C1 controls as U+FFFD. Nothing else changes.
using style::printableText;

// Appends `text` with tabs expanded to the next multiple of 4 columns, counting
// columns from the start of `text` (which holds no line feed).
void appendTabsExpanded(std::string& out, std::string_view text);

}  // namespace markdown
