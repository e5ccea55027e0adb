/*
 * Holds the two palette variants and the program-wide background that chooses between them.
 * palette(Background) builds each variant once, and palette() reads the atomic background to
 * return the matching one. backgroundFromColorFgBg and backgroundOf derive a Background from a
 * COLORFGBG value or an RGB colour by relative luminance.
 */
#include "style/palette.h"

#include <atomic>
#include <charconv>
#include <cmath>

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
  // The series uses six named colours first, then two hues that have no field of their own.
  p.series = {p.accent, p.blue, p.green, p.amber, p.violet, p.red, cyan, pink};
  return p;
}

// The same hues, dark enough to read on white: every foreground has a contrast of at least
// 4.5:1 against white and against the code background.
Palette lightPalette() {
  Palette p;
  p.accent = Color::hex("#C2410C");
  p.grey = Color::hex("#4B5563");
  p.lightGrey = Color::hex("#57606A");
  p.blue = Color::hex("#1D4ED8");
  p.amber = Color::hex("#92400E");
  p.red = Color::hex("#B91C1C");
  p.green = Color::hex("#047857");
  p.violet = Color::hex("#6D28D9");
  p.codeBackground = Color::hex("#F3F4F6");
  p.codeText = Color::hex("#1F2937");
  p.inlineCode = Color::hex("#9A3412");
  p.inlineCodeBackground = Color::hex("#F3F4F6");
  const Color cyan = Color::hex("#0E7490");
  const Color pink = Color::hex("#BE185D");
  p.series = {p.accent, p.blue, p.green, p.amber, p.violet, p.red, cyan, pink};
  return p;
}

std::atomic<Background> current{Background::dark};

// Converts an sRGB channel (0..255) to linear light: a straight segment up to 0.04045, then a
// 2.4-power curve.
double linear(std::uint32_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

std::string_view backgroundName(Background background) { return background == Background::light ? "light" : "dark"; }

const Palette& palette(Background background) {
  // Function-local statics are built once, on first call, and the language makes that
  // initialisation thread-safe.
  static const Palette dark = darkPalette();
  static const Palette light = lightPalette();
  return background == Background::light ? light : dark;
}

void setBackground(Background background) { current.store(background, std::memory_order_relaxed); }

Background background() { return current.load(std::memory_order_relaxed); }

const Palette& palette() { return palette(background()); }

std::optional<Background> backgroundFromColorFgBg(std::string_view value) {
  // Taking the last ';' makes "fg;bg" and "fg;other;bg" read alike.
  const std::size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view bg = value.substr(semi + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), n);
  // The whole field must be a number in 0..255, so " 15", "15x", "default" and "256" all give no
  // background.
  if (bg.empty() || ec != std::errc() || end != bg.data() + bg.size() || n < 0 || n > 255) return std::nullopt;
  // Among the basic colours, 7 and 9..15 count as light, while 8 and 0..6 count as dark.
  if (n < 16) return n == 7 || n >= 9 ? Background::light : Background::dark;
  // Entries 16..255 are judged by their RGB: 231 (0xFFFFFF) is light and 232 (0x080808) is dark.
  return backgroundOf(ansi256Rgb(n));
}

Background backgroundOf(std::uint32_t rgb) {
  const double y = 0.2126 * linear(rgb >> 16 & 0xFF) + 0.7152 * linear(rgb >> 8 & 0xFF) + 0.0722 * linear(rgb & 0xFF);
  // For 0xC0C0C0 each channel is about 0.527 in linear light, so y is about 0.527, which is light.
  // Pure blue gives only 0.0722, which is dark.
  return y > 0.18 ? Background::light : Background::dark;
}

}  // namespace style
