#include "tui/renderer.h"

#include "style/width.h"
#include "style/wrap.h"

#include <algorithm>

namespace tui {
namespace {

// Keeps only what is safe to send as part of a line: text, SGR styles and OSC 8 links.
// Other escape sequences (cursor moves, clearing, titles, clipboard writes) and control
// characters are dropped, so text that came from elsewhere cannot take over the terminal
// or break the layout; a tab becomes spaces up to the next multiple of eight columns.
std::string sanitize(std::string_view line) {
  bool clean = true;
  for (char c : line) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const unsigned char b = static_cast<unsigned char>(line[i]);
    if (b == 0x1B) {
      const std::size_t len = style::escapeLength(line, i);
      std::string_view seq = line.substr(i, len);
      bool keep = false;
      if (seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm') {
        keep = seq.substr(2, seq.size() - 3).find_first_not_of("0123456789;:") == std::string_view::npos;
      } else if (seq.size() >= 4 && seq.substr(0, 4) == "\x1b]8;") {
        keep = true;
      }
      if (keep) out.append(seq);
      i += len;
      continue;
    }
    if (b == '\t') {
      const int col = style::displayWidth(out);
      out.append(static_cast<std::size_t>(8 - col % 8), ' ');
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      ++i;
      continue;
    }
    out.push_back(line[i]);
    ++i;
  }
  return out;
}

}  // namespace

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
  for (std::string_view line : raw) next.emplace_back(line);

  frame_.clear();
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (!full_ && i < lines_.size() && lines_[i] == next[i]) continue;
    std::string line = sanitize(next[i]);
    // Cheap check first: a line with fewer bytes than columns always fits.
    if (static_cast<int>(line.size()) > width && style::displayWidth(line) > width) line = style::truncate(line, width);
    frame_ += term::seq::moveTo(static_cast<int>(i), 0);
    frame_ += line;
    const bool styled = line.find('\x1b') != std::string::npos;
    if (styled) frame_ += term::seq::resetStyle;
    if (static_cast<int>(line.size()) < width || style::displayWidth(line) < width) frame_ += term::seq::eraseLineRight;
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
