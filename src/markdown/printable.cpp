#include "markdown/printable.h"

#include "markdown/inline_layout.h"

namespace markdown {

std::string printableText(std::string_view text) {
  bool clean = true;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F || b == 0xC2) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != '\t' && b != '\n') {
      // U+2400 + b, UTF-8 E2 90 (80 + b)
      out += '\xE2';
      out += '\x90';
      out += static_cast<char>(0x80 + b);
    } else if (b == 0x7F) {
      out += "\u2421";
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\uFFFD";
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

void appendTabsExpanded(std::string& out, std::string_view text) {
  std::size_t start = 0;
  int column = 0;
  for (std::size_t tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', start)) {
    const std::string_view before = text.substr(start, tab - start);
    out += before;
    column += textWidth(before);
    const int spaces = 4 - column % 4;
    out.append(static_cast<std::size_t>(spaces), ' ');
    column += spaces;
    start = tab + 1;
  }
  out += text.substr(start);
}

}  // namespace markdown
