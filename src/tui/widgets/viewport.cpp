#include "tui/widgets/viewport.h"

#include "style/width.h"
#include "style/wrap.h"

#include <algorithm>

namespace tui::widgets {

Viewport::Viewport(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height)) {}

void Viewport::setWidth(int w) { width_ = std::max(0, w); }

void Viewport::setHeight(int h) {
  height_ = std::max(0, h);
  setYOffset(offset_);
}

void Viewport::setContent(std::string_view content) {
  // Each line must stand on its own: a style open across a line break is closed and reopened.
  const std::string carried = style::carryStyles(content);
  lines_.clear();
  for (std::string_view l : style::splitLines(carried)) lines_.emplace_back(l);
  setYOffset(offset_);
}

void Viewport::setContentFrom(int line, std::string_view content) {
  const std::string carried = style::carryStyles(content);
  lines_.resize(static_cast<std::size_t>(std::clamp(line, 0, totalLines())));
  for (std::string_view l : style::splitLines(carried)) lines_.emplace_back(l);
  setYOffset(offset_);
}

int Viewport::maxOffset() const { return std::max(0, totalLines() - height_); }

void Viewport::setYOffset(int offset) { offset_ = std::clamp(offset, 0, maxOffset()); }

double Viewport::scrollPercent() const {
  if (maxOffset() == 0) return 1.0;
  return static_cast<double>(offset_) / maxOffset();
}

Cmd Viewport::update(const Msg& msg) {
  const auto* key = msg.as<KeyMsg>();
  if (!key || !keysEnabled_ || key->isPaste()) return {};
  const std::string name = key->name();
  if (name == "up") {
    lineUp();
  } else if (name == "down") {
    lineDown();
  } else if (name == "pgup") {
    pageUp();
  } else if (name == "pgdown") {
    pageDown();
  } else if (name == "ctrl+u") {
    halfPageUp();
  } else if (name == "ctrl+d") {
    halfPageDown();
  } else if (name == "home") {
    gotoTop();
  } else if (name == "end") {
    gotoBottom();
  }
  return {};
}

std::string Viewport::view() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i) out.push_back('\n');
    const int index = offset_ + i;
    if (index >= totalLines()) continue;
    const std::string& line = lines_[static_cast<std::size_t>(index)];
    if (static_cast<int>(line.size()) > width_ && style::displayWidth(line) > width_) {
      out += style::truncate(line, width_);
    } else {
      out += line;
    }
  }
  return out;
}

}  // namespace tui::widgets
