#include "tui/renderer.h"

#include "style/width.h"
#include "style/wrap.h"

#include <algorithm>

namespace tui {

Renderer::Renderer(term::Writer& out, term::Size size) : out_(out), size_(size) {}

void Renderer::setSize(term::Size size) {
  if (size == size_) return;
  size_ = size;
  full_ = true;
}

base::Status Renderer::render(std::string_view view) {
  const int width = std::max(1, size_.width);
  const int height = std::max(1, size_.height);
  std::vector<std::string_view> raw = style::splitLines(view);
  if (static_cast<int>(raw.size()) > height) raw.erase(raw.begin(), raw.end() - height);

  std::vector<std::string> next;
  next.reserve(raw.size());
  for (std::string_view line : raw) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cheap check first: a line with fewer bytes than columns always fits.
    if (static_cast<int>(line.size()) > width && style::displayWidth(line) > width) {
      next.push_back(style::truncate(line, width));
    } else {
      next.emplace_back(line);
    }
  }

  frame_.clear();
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (!full_ && i < lines_.size() && lines_[i] == next[i]) continue;
    const std::string& line = next[i];
    frame_ += term::seq::moveTo(static_cast<int>(i), 0);
    frame_ += line;
    const bool styled = line.find('\x1b') != std::string::npos;
    if (styled) frame_ += term::seq::resetStyle;
    if (static_cast<int>(line.size()) < width || style::displayWidth(line) < width)
      frame_ += term::seq::eraseLineRight;
  }
  if (next.size() < static_cast<std::size_t>(height) && (full_ || next.size() < lines_.size())) {
    frame_ += term::seq::moveTo(static_cast<int>(next.size()), 0);
    frame_ += term::seq::eraseBelow;
  }
  full_ = false;
  lines_ = std::move(next);
  if (frame_.empty()) return {};
  if (sync_) {
    frame_.insert(0, term::seq::syncBegin);
    frame_ += term::seq::syncEnd;
  }
  return out_.write(frame_);
}

}  // namespace tui
