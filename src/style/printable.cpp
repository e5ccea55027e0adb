/*
 * Turns control codes in UTF-8 text into visible symbols. A quick scan returns the text as it is
 * when nothing needs changing; otherwise a second pass rebuilds it.
 */
#include "style/printable.h"

namespace style {
namespace {

// A C1 control is C2 followed by a byte from 80 to 9F. A C2 before any other byte, or at the end,
// is copied unchanged.
bool isC1Lead(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool kept(unsigned char b, Controls how) { return how == Controls::pictures && (b == '\t' || b == '\n'); }

}  // namespace

std::string printableText(std::string_view text, Controls how) {
  bool clean = true;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Any C2 sends the text to the slow path, which then decides whether it starts a C1 control.
    if ((b < 0x20 && !kept(b, how)) || b == 0x7F || b == 0xC2) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && !kept(b, how)) || b == 0x7F) {
      if (how == Controls::replacement) {
        out += "\uFFFD";
      } else if (b == 0x7F) {
        out += "\u2421";
      } else {
        // U+2400 + b, UTF-8 E2 90 (80 + b)
        out += '\xE2';
        out += '\x90';
        // Example: ESC (1B) becomes E2 90 9B, the picture U+241B.
        out += static_cast<char>(0x80 + b);
      }
    } else if (isC1Lead(text, i)) {
      out += "\uFFFD";
      // Skips the second byte, which the U+FFFD already replaces.
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace style
