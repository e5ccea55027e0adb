/*
 * Lays out multi-line strings by display cells, using splitLines and displayWidth. joinHorizontal
 * and joinVertical pad every line so that each block forms a rectangle, and blockWidth supplies
 * the width of the widest line.
 */
#include "style/layout.h"

#include "style/width.h"
#include "style/wrap.h"

#include <algorithm>

namespace style {

std::string padRight(std::string_view line, int width) {
  std::string out(line);
  int w = displayWidth(line);
  // Lines already at or over `width` come back unchanged; nothing is cut.
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

int blockWidth(std::string_view block) {
  int w = 0;
  for (std::string_view l : splitLines(block)) w = std::max(w, displayWidth(l));
  return w;
}

int blockHeight(std::string_view block) { return static_cast<int>(splitLines(block).size()); }

std::string joinHorizontal(VAlign pos, const std::vector<std::string>& blocks) {
  // With no blocks there is nothing to place; joinVertical needs no such check, since its loops
  // just do nothing.
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string_view>> lines;
  std::vector<int> widths;
  std::size_t height = 0;
  for (const std::string& b : blocks) {
    lines.push_back(splitLines(b));
    widths.push_back(blockWidth(b));
    height = std::max(height, lines.back().size());
  }
  std::string out;
  for (std::size_t row = 0; row < height; ++row) {
    if (row) out.push_back('\n');
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& ls = lines[i];
      std::size_t gap = height - ls.size();
      // For a 1-line block beside a 3-line one, the gap is 2, so the offset is 0 (top), 2 (bottom)
      // or 1 (middle).
      std::size_t offset = pos == VAlign::top ? 0 : pos == VAlign::bottom ? gap : gap / 2;
      std::string_view l;
      // Rows outside the block's lines stay empty and are padded to the block's width as blank
      // cells.
      if (row >= offset && row - offset < ls.size()) l = ls[row - offset];
      out.append(padRight(l, widths[i]));
    }
  }
  return out;
}

std::string joinVertical(Align pos, const std::vector<std::string>& blocks) {
  int width = 0;
  for (const std::string& b : blocks) width = std::max(width, blockWidth(b));
  std::string out;
  bool first = true;
  for (const std::string& b : blocks) {
    for (std::string_view l : splitLines(b)) {
      if (!first) out.push_back('\n');
      first = false;
      int gap = width - displayWidth(l);
      // Any odd cell of centring goes to the right: width 5 and line width 1 give 2 spaces before
      // and 2 after.
      int before = pos == Align::right ? gap : pos == Align::center ? gap / 2 : 0;
      out.append(static_cast<std::size_t>(before), ' ');
      out.append(l);
      out.append(static_cast<std::size_t>(gap - before), ' ');
    }
  }
  return out;
}

}  // namespace style
