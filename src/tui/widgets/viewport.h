#pragma once
// A window onto text taller than the space it gets, scrolled by keys.
#include "tui/cmd.h"

#include <string>
#include <string_view>
#include <vector>

namespace tui::widgets {

class Viewport {
 public:
  Viewport(int width = 80, int height = 24);

  void setWidth(int w);
  void setHeight(int h);  // the offset is clamped again
  int width() const { return width_; }
  int height() const { return height_; }

  // New content; the offset is kept where possible and clamped.
  void setContent(std::string_view content);
  // Keeps the first `line` lines and replaces the rest with the lines of `content`, as
  // setContent would for the whole text when no style is open at that line. Costs what
  // `content` costs, not what the whole text does.
  void setContentFrom(int line, std::string_view content);
  int totalLines() const { return static_cast<int>(lines_.size()); }

  int yOffset() const { return offset_; }
  // Scrolls to `offset`, clamped to [0, totalLines - height].
  void setYOffset(int offset);
  void gotoTop() { setYOffset(0); }
  void gotoBottom() { setYOffset(maxOffset()); }
  bool atTop() const { return offset_ == 0; }
  bool atBottom() const { return offset_ >= maxOffset(); }
  // How far down the view is, 0 to 1.
  double scrollPercent() const;

  void lineUp(int n = 1) { setYOffset(offset_ - n); }
  void lineDown(int n = 1) { setYOffset(offset_ + n); }
  void halfPageUp() { lineUp(std::max(1, height_ / 2)); }
  void halfPageDown() { lineDown(std::max(1, height_ / 2)); }
  void pageUp() { lineUp(std::max(1, height_)); }
  void pageDown() { lineDown(std::max(1, height_)); }

  // Scrolls on its keys: "up"/"down" one line, "pgup"/"pgdown" a page, "ctrl+u"/"ctrl+d"
  // half a page, "home"/"end" to the top/bottom. Other messages are ignored.
  Cmd update(const Msg& msg);
  void setKeysEnabled(bool on) { keysEnabled_ = on; }

  // Exactly `height` lines; lines wider than `width` are cut.
  std::string view() const;

 private:
  int maxOffset() const;

  int width_;
  int height_;
  int offset_ = 0;
  bool keysEnabled_ = true;
  std::vector<std::string> lines_;
};

}  // namespace tui::widgets
