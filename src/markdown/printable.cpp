/*
 * Copies text while expanding tabs to 4-column stops, measuring the text between tabs by display
 * width so that wide characters count as their cells.
 */
#include "markdown/printable.h"

#include "markdown/inline_layout.h"

namespace markdown {

void appendTabsExpanded(std::string& out, std::string_view text) {
  std::size_t start = 0;
  int column = 0;
  for (std::size_t tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', start)) {
    const std::string_view before = text.substr(start, tab - start);
    out += before;
    column += textWidth(before);
    // At column 6 this gives 2 spaces, reaching 8. At column 8 it gives a full 4, never 0.
    const int spaces = 4 - column % 4;
    out.append(static_cast<std::size_t>(spaces), ' ');
    column += spaces;
    start = tab + 1;
  }
  out += text.substr(start);
}

}  // namespace markdown
