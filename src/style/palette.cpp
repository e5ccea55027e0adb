#include "style/palette.h"

namespace style {
namespace {

Palette darkPalette() {
  Palette p;
  p.accent = Color::hex("#FF6B35");
  p.grey = Color::hex("#6B7280");
  p.lightGrey = Color::hex("#9CA3AF");
  p.blue = Color::hex("#3B82F6");
  p.amber = Color::hex("#F59E0B");
  p.red = Color::hex("#EF4444");
  p.green = Color::hex("#10B981");
  p.violet = Color::hex("#8B5CF6");
  p.codeBackground = Color::hex("#1F2937");
  p.codeText = Color::hex("#E5E7EB");
  p.inlineCode = Color::hex("#F9A87E");
  p.inlineCodeBackground = Color::hex("#2A2F3A");
  const Color cyan = Color::hex("#06B6D4");
  const Color pink = Color::hex("#EC4899");
  p.series = {p.accent, p.blue, p.green, p.amber, p.violet, p.red, cyan, pink};
  return p;
}

}  // namespace

const Palette& palette() {
  static const Palette p = darkPalette();
  return p;
}

}  // namespace style
