#pragma once
// A Style is built once and reused to render text: colours and attributes, and, for
// blocks, padding, a fixed width with word wrapping, alignment and a border.
#include "style/color.h"

#include <string>
#include <string_view>

namespace style {

// The eight pieces of a box border. Empty pieces draw nothing.
struct Border {
  std::string_view top, bottom, left, right;
  std::string_view topLeft, topRight, bottomLeft, bottomRight;

  static Border rounded();  // ╭─╮ │ │ ╰─╯
  static Border normal();   // ┌─┐ │ │ └─┘
  static Border thick();    // ┏━┓ ┃ ┃ ┗━┛
  static Border doubled();  // ╔═╗ ║ ║ ╚═╝
  bool isSet() const { return !top.empty() || !left.empty() || !right.empty() || !bottom.empty(); }
};

enum class Align { left, center, right };

class Style {
 public:
  Style& foreground(Color c);
  Style& background(Color c);
  Style& bold(bool on = true);
  Style& italic(bool on = true);
  Style& underline(bool on = true);
  Style& strikethrough(bool on = true);
  Style& faint(bool on = true);
  Style& reverse(bool on = true);

  // Space inside the border, in cells (lines for top and bottom).
  Style& padding(int all);
  Style& padding(int vertical, int horizontal);
  Style& padding(int top, int right, int bottom, int left);
  Style& paddingTop(int n);
  Style& paddingRight(int n);
  Style& paddingBottom(int n);
  Style& paddingLeft(int n);

  // Width of the block inside the border, padding included. Text wider than that is word
  // wrapped; shorter lines are filled with spaces. 0 = as wide as the widest line.
  Style& width(int cells);
  Style& align(Align a);
  Style& border(Border b);
  Style& borderForeground(Color c);

  // Wraps each line of `text` in SGR sequences (24-bit colour, reduced to the active
  // colour profile) and a reset at the end of each line, so styles never bleed across line
  // breaks; a reset inside the text is followed by this style again. When padding, width,
  // border or alignment is set the text becomes a block: every line is filled to the same
  // width. An empty style returns text unchanged.
  std::string render(std::string_view text) const;

  // The SGR sequence that turns this style's colours and attributes on ("" when none).
  std::string sgr() const;

  Color foregroundColor() const { return fg_; }
  Color backgroundColor() const { return bg_; }
  int horizontalPadding() const { return padLeft_ + padRight_; }
  // Cells the border and padding add around the content on one line.
  int horizontalFrame() const;
  int verticalFrame() const;

 private:
  bool isBlock() const;
  std::string renderInline(std::string_view text, const std::string& on) const;

  Color fg_, bg_, borderFg_;
  bool bold_ = false, italic_ = false, underline_ = false, strike_ = false, faint_ = false, reverse_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0;
  bool alignSet_ = false;
  Align align_ = Align::left;
  Border border_{};
};

}  // namespace style
