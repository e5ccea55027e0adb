/*
 * Turns a Style's settings into terminal text. Colours and attributes become one SGR sequence,
 * which appendStyled puts before each line and after each inner reset, ending the line with a
 * reset. render takes the inline path when no block setting is present. Otherwise it wraps or
 * measures the lines, fills each one to the content width with background-only spaces according to
 * the alignment, adds padding rows, and frames every row with border pieces that carry only the
 * border colour.
 */
#include "style/style.h"

#include "style/width.h"
#include "style/wrap.h"

#include <algorithm>
#include <vector>

namespace style {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Returns an empty string for a zero or negative count or an empty piece, so callers can pass a
// computed width without checking it first.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  if (count <= 0 || piece.empty()) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.append(piece);
  return out;
}

// Parameters go in a fixed order, attributes first (1, 2, 3, 4, 7, 9) and then foreground and
// background, so the same settings always give the same sequence. With nothing set it returns an
// empty string, which callers read as no styling.
std::string sgrOf(Color fg, Color bg, bool bold, bool faint, bool italic, bool underline, bool reverse, bool strike) {
  std::string params;
  auto add = [&](std::string_view p) {
    // Skipping empty pieces keeps a colour that yields no parameters from leaving a stray ';'.
    if (p.empty()) return;
    if (!params.empty()) params.push_back(';');
    params.append(p);
  };
  if (bold) add("1");
  if (faint) add("2");
  if (italic) add("3");
  if (underline) add("4");
  if (reverse) add("7");
  if (strike) add("9");
  // The profile is read on each call, so changing the profile affects a Style that was built
  // earlier.
  const ColorProfile profile = colorProfile();
  add(colorParams(fg, profile, false));
  add(colorParams(bg, profile, true));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

// `text` with `on` in front, a reset at the end, and `on` again after every reset inside.
void appendStyled(std::string& out, std::string_view text, const std::string& on) {
  // With no style or no text nothing is wrapped, so an empty line gets no SGR pair.
  if (on.empty() || text.empty()) {
    out.append(text);
    return;
  }
  out.append(on);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    // Whole escape sequences are copied so that a reset inside the text can be recognised and
    // followed by this style again.
    std::size_t len = escapeLength(text, esc);
    std::string_view seq = text.substr(esc, len);
    out.append(seq);
    // Only these two reset forms are followed by `on`; any other sequence is copied as it is.
    if (seq == "\x1b[0m" || seq == "\x1b[m") out.append(on);
    i = esc + len;
  }
  out.append(kReset);
}

}  // namespace

Border Border::rounded() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border Border::normal() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }
Border Border::thick() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"}; }
Border Border::doubled() { return {"═", "═", "║", "║", "╔", "╗", "╚", "╝"}; }

Style& Style::foreground(Color c) {
  fg_ = c;
  return *this;
}
Style& Style::background(Color c) {
  bg_ = c;
  return *this;
}
Style& Style::bold(bool on) {
  bold_ = on;
  return *this;
}
Style& Style::italic(bool on) {
  italic_ = on;
  return *this;
}
Style& Style::underline(bool on) {
  underline_ = on;
  return *this;
}
Style& Style::strikethrough(bool on) {
  strike_ = on;
  return *this;
}
Style& Style::faint(bool on) {
  faint_ = on;
  return *this;
}
Style& Style::reverse(bool on) {
  reverse_ = on;
  return *this;
}
Style& Style::padding(int all) { return padding(all, all, all, all); }
Style& Style::padding(int vertical, int horizontal) { return padding(vertical, horizontal, vertical, horizontal); }
Style& Style::padding(int top, int right, int bottom, int left) {
  // Negative padding is stored as 0, so frame and fill widths never go negative.
  padTop_ = std::max(0, top);
  padRight_ = std::max(0, right);
  padBottom_ = std::max(0, bottom);
  padLeft_ = std::max(0, left);
  return *this;
}
Style& Style::paddingTop(int n) {
  padTop_ = std::max(0, n);
  return *this;
}
Style& Style::paddingRight(int n) {
  padRight_ = std::max(0, n);
  return *this;
}
Style& Style::paddingBottom(int n) {
  padBottom_ = std::max(0, n);
  return *this;
}
Style& Style::paddingLeft(int n) {
  padLeft_ = std::max(0, n);
  return *this;
}
Style& Style::width(int cells) {
  width_ = std::max(0, cells);
  return *this;
}
Style& Style::align(Align a) {
  align_ = a;
  // Recorded separately so that an explicit Align::left still makes the style a block.
  alignSet_ = true;
  return *this;
}
Style& Style::border(Border b) {
  border_ = b;
  return *this;
}
Style& Style::borderForeground(Color c) {
  borderFg_ = c;
  return *this;
}

std::string Style::sgr() const { return sgrOf(fg_, bg_, bold_, faint_, italic_, underline_, reverse_, strike_); }

int Style::horizontalFrame() const {
  // The side pieces are measured, so an empty side adds 0 cells.
  return padLeft_ + padRight_ + displayWidth(border_.left) + displayWidth(border_.right);
}

int Style::verticalFrame() const {
  return padTop_ + padBottom_ + (border_.top.empty() ? 0 : 1) + (border_.bottom.empty() ? 0 : 1);
}

bool Style::isBlock() const {
  // Any padding, width, alignment or border turns on block rendering.
  return padTop_ || padRight_ || padBottom_ || padLeft_ || width_ || alignSet_ || border_.isSet();
}

std::string Style::renderInline(std::string_view text, const std::string& on) const {
  std::string out;
  out.reserve(text.size() + 16);
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    appendStyled(out, line, on);
  }
  return out;
}

std::string Style::render(std::string_view text) const {
  const std::string on = sgr();
  // Inline path: with no SGR the text comes back untouched; otherwise each line is styled on its
  // own.
  if (!isBlock()) return on.empty() ? std::string(text) : renderInline(text, on);

  std::string wrapped;
  int contentWidth = 0;
  if (width_ > 0) {
    // The width includes the padding, so text wraps at what is left, never below 1 cell. Example:
    // width 12 with padding 2 on each side wraps at 8.
    contentWidth = std::max(1, width_ - padLeft_ - padRight_);
    wrapped = wrap(text, contentWidth);
  } else {
    wrapped = std::string(text);
  }
  std::vector<std::string_view> lines = splitLines(wrapped);
  // Without a fixed width, the content is as wide as the widest line.
  if (width_ == 0)
    for (std::string_view l : lines) contentWidth = std::max(contentWidth, displayWidth(l));
  // Example: width 12 with padding(1, 2) gives contentWidth 8 and innerWidth 12, which is the span
  // between the side border pieces.
  const int innerWidth = contentWidth + padLeft_ + padRight_;

  // Padding and filling spaces take the background only.
  const std::string fillOn = sgrOf(Color{}, bg_, false, false, false, false, false, false);
  auto appendFill = [&](std::string& out, int n) {
    if (n <= 0) return;
    appendStyled(out, std::string(static_cast<std::size_t>(n), ' '), fillOn);
  };
  // Border pieces take only the border colour, not this style's attributes.
  const std::string borderOn = sgrOf(borderFg_, Color{}, false, false, false, false, false, false);
  auto appendBorder = [&](std::string& out, std::string_view piece) { appendStyled(out, piece, borderOn); };

  std::vector<std::string> rows;
  rows.reserve(lines.size() + static_cast<std::size_t>(padTop_ + padBottom_));
  for (int i = 0; i < padTop_; ++i) {
    std::string row;
    appendFill(row, innerWidth);
    rows.push_back(std::move(row));
  }
  for (std::string_view line : lines) {
    const int w = displayWidth(line);
    // The gap is clamped at 0, so a line wider than the content width is drawn without negative
    // fill.
    int gap = std::max(0, contentWidth - w);
    // Example: contentWidth 7 and a 3-cell line leave a gap of 4. Center puts 2 before and 2
    // after, and right puts 4 before. With an odd gap, center puts the extra cell after the text.
    int before = align_ == Align::right ? gap : align_ == Align::center ? gap / 2 : 0;
    int after = gap - before;
    std::string row;
    appendFill(row, padLeft_ + before);
    // Only the text takes the full style; the fill around it is a separate run, so underline or
    // reverse does not spread over the spaces.
    appendStyled(row, line, on);
    appendFill(row, after + padRight_);
    rows.push_back(std::move(row));
  }
  for (int i = 0; i < padBottom_; ++i) {
    std::string row;
    appendFill(row, innerWidth);
    rows.push_back(std::move(row));
  }

  std::string out;
  out.reserve(wrapped.size() + rows.size() * 32);
  bool first = true;
  auto startRow = [&] {
    if (!first) out.push_back('\n');
    first = false;
  };
  if (!border_.top.empty()) {
    startRow();
    // The top edge repeats its piece innerWidth times, which matches the rows when the piece is
    // one cell wide, as in the four presets.
    appendBorder(out, std::string(border_.topLeft) + repeat(border_.top, innerWidth) + std::string(border_.topRight));
  }
  // Every row, padding rows included, gets the side pieces; for an empty side piece appendStyled
  // appends nothing.
  for (const std::string& row : rows) {
    startRow();
    appendBorder(out, border_.left);
    out.append(row);
    appendBorder(out, border_.right);
  }
  if (!border_.bottom.empty()) {
    startRow();
    appendBorder(
        out, std::string(border_.bottomLeft) + repeat(border_.bottom, innerWidth) + std::string(border_.bottomRight));
  }
  return out;
}

}  // namespace style
