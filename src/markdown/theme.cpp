#include "markdown/theme.h"

namespace markdown {
namespace {

using style::Color;

constexpr std::string_view kAccent = "#FF6B35";
constexpr std::string_view kGrey = "#6B7280";
constexpr std::string_view kLightGrey = "#9CA3AF";
constexpr std::string_view kBlue = "#3B82F6";
constexpr std::string_view kAmber = "#F59E0B";
constexpr std::string_view kGreen = "#10B981";
constexpr std::string_view kViolet = "#8B5CF6";
constexpr std::string_view kCodeBackground = "#1F2937";
constexpr std::string_view kCodeText = "#E5E7EB";
constexpr std::string_view kInlineCode = "#F9A87E";
constexpr std::string_view kInlineCodeBackground = "#2A2F3A";

Color hex(std::string_view h) { return Color::hex(h); }

style::Style codeStyle() { return style::Style().background(hex(kCodeBackground)).foreground(hex(kCodeText)); }

}  // namespace

style::Style Theme::styleFor(std::uint32_t key) const {
  using mark::Kind;
  switch (mark::kindOf(key)) {
    case Kind::none: break;
    case Kind::bullet: return style::Style().foreground(hex(kAccent));
    case Kind::taskDone: return style::Style().foreground(hex(kGreen)).bold();
    case Kind::taskOpen: return style::Style().foreground(hex(kLightGrey));
    case Kind::quoteBar:
    case Kind::rule:
    case Kind::tableBorder: return style::Style().foreground(hex(kGrey));
    case Kind::headingRule: return style::Style().foreground(hex(kAccent));
    case Kind::codeText: return codeStyle();
    case Kind::codeKeyword: return codeStyle().foreground(hex(kViolet)).bold();
    case Kind::codeString: return codeStyle().foreground(hex(kGreen));
    case Kind::codeComment: return codeStyle().foreground(hex(kGrey)).italic();
    case Kind::codeNumber: return codeStyle().foreground(hex(kAmber));
    case Kind::codeLabel: return codeStyle().foreground(hex(kLightGrey)).italic();
    case Kind::codeMarker: return codeStyle().foreground(hex(kGrey));
  }

  style::Style s;
  switch ((key & mark::headingMask) >> mark::headingShift) {
    case 1: s.bold().foreground(hex(kAccent)); break;
    case 2: s.bold().foreground(hex(kAmber)); break;
    case 3: s.bold().foreground(hex(kBlue)); break;
    case 4: s.bold().foreground(hex(kViolet)); break;
    case 5: s.bold().foreground(hex(kGreen)); break;
    case 6: s.bold().italic().foreground(hex(kLightGrey)); break;
    default: break;
  }
  if (key & mark::quote) s.italic().foreground(hex(kLightGrey));
  if (key & mark::html) s.foreground(hex(kGrey));
  if (key & mark::image) s.italic().foreground(hex(kViolet));
  if (key & mark::link) s.underline().foreground(hex(kBlue));
  if (key & mark::url) s.underline(false).foreground(hex(kGrey));
  if (key & mark::code) s.foreground(hex(kInlineCode)).background(hex(kInlineCodeBackground));
  if (key & mark::bold) s.bold();
  if (key & mark::italic) s.italic();
  if (key & mark::strike) s.strikethrough();
  return s;
}

const std::string& StyleCache::on(std::uint32_t key) {
  auto it = on_.find(key);
  if (it == on_.end()) it = on_.emplace(key, theme_.styleFor(key).sgr()).first;
  return it->second;
}

void StyleCache::append(std::string& out, std::uint32_t key, std::string_view text) {
  if (text.empty()) return;
  if (key == 0) {
    out += text;
    return;
  }
  const std::string& sgr = on(key);
  if (sgr.empty()) {
    out += text;
    return;
  }
  out += sgr;
  out += text;
  out += "\x1b[0m";
}

}  // namespace markdown
