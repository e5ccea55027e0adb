/*
 * Turns a key into a terminal style drawn from the palette that matches the theme's background,
 * and caches each key's opening escape sequence for one rendering. styleFor checks the kind field
 * first: a renderer-drawn kind returns a fixed style and ignores all flags. Otherwise the heading
 * level sets a base style and each inline flag is applied on top in a fixed order.
 * StyleCache::append and appendWith wrap text in the cached sequence and a reset.
 */
#include "markdown/theme.h"

#include "style/palette.h"

namespace markdown {
namespace {

// The shared base for every code-block kind, so that token styles change only the foreground and
// keep the code background.
style::Style codeStyle(const style::Palette& colors) {
  return style::Style().background(colors.codeBackground).foreground(colors.codeText);
}

}  // namespace

style::Style Theme::styleFor(std::uint32_t key) const {
  using mark::Kind;
  const style::Palette& colors = style::palette(background);
  // kindOf reads five bits from bit 12. Only Kind::none falls through to the flags below.
  switch (mark::kindOf(key)) {
    case Kind::none: break;
    case Kind::bullet: return style::Style().foreground(colors.accent);
    case Kind::taskDone: return style::Style().foreground(colors.green).bold();
    case Kind::taskOpen: return style::Style().foreground(colors.lightGrey);
    case Kind::quoteBar:
    case Kind::rule:
    case Kind::tableBorder: return style::Style().foreground(colors.grey);
    case Kind::headingRule: return style::Style().foreground(colors.accent);
    case Kind::codeText: return codeStyle(colors);
    case Kind::codeKeyword: return codeStyle(colors).foreground(colors.violet).bold();
    case Kind::codeString: return codeStyle(colors).foreground(colors.green);
    case Kind::codeComment: return codeStyle(colors).foreground(colors.grey).italic();
    case Kind::codeNumber: return codeStyle(colors).foreground(colors.amber);
    case Kind::codeLabel: return codeStyle(colors).foreground(colors.lightGrey).italic();
    case Kind::codeMarker: return codeStyle(colors).foreground(colors.grey);
  }

  style::Style s;
  // A level of 0, or 7 from the three-bit field, matches no case and leaves the style empty.
  switch ((key & mark::headingMask) >> mark::headingShift) {
    case 1: s.bold().foreground(colors.accent); break;
    case 2: s.bold().foreground(colors.amber); break;
    case 3: s.bold().foreground(colors.blue); break;
    case 4: s.bold().foreground(colors.violet); break;
    case 5: s.bold().foreground(colors.green); break;
    case 6: s.bold().italic().foreground(colors.lightGrey); break;
    default: break;
  }
  // Order matters: a later flag overrides a foreground set earlier. heading(1)|link ends up bold,
  // underlined and blue. link|url is grey with underline turned back off. code sets both its own
  // foreground and background.
  if (key & mark::quote) s.italic().foreground(colors.lightGrey);
  if (key & mark::html) s.foreground(colors.grey);
  if (key & mark::image) s.italic().foreground(colors.violet);
  if (key & mark::link) s.underline().foreground(colors.blue);
  if (key & mark::url) s.underline(false).foreground(colors.grey);
  if (key & mark::code) s.foreground(colors.inlineCode).background(colors.inlineCodeBackground);
  if (key & mark::bold) s.bold();
  if (key & mark::italic) s.italic();
  if (key & mark::strike) s.strikethrough();
  return s;
}

// Builds each key's sequence once. The returned reference stays valid as more keys are added,
// because unordered_map rehashing does not invalidate references to its elements.
const std::string& StyleCache::on(std::uint32_t key) {
  auto it = on_.find(key);
  if (it == on_.end()) it = on_.emplace(key, theme_.styleFor(key).sgr()).first;
  return it->second;
}

// Empty text writes nothing, so no empty pair of escape sequences is ever produced.
void StyleCache::append(std::string& out, std::uint32_t key, std::string_view text) {
  if (text.empty()) return;
  // Key 0, and keys whose style renders no sequence, are written as bare text.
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
  // A full reset after every piece means styles never stack across pieces. Nested markup is
  // expressed by one combined key instead.
  out += "\x1b[0m";
}

}  // namespace markdown
