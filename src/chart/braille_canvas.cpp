/*
 * Implements a braille canvas as two parallel per-cell arrays (dot bits and a colour number)
 * indexed as row * columns + column. drawLine clips a floating segment, rounds its ends and walks
 * it through setDot; rowText and cellRune turn cell bits into U+2800-based characters.
 */
#include "chart/braille_canvas.h"

#include <algorithm>
#include <cmath>

namespace chart {
namespace {

// Bit of each dot in a braille cell, by [x][y] within the cell.
constexpr std::uint8_t kDotBits[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};

// Liang-Barsky: cuts the segment to the box [0, maxX] x [0, maxY]. False when nothing is
// left.
bool clipSegment(double& x0, double& y0, double& x1, double& y1, double maxX, double maxY) {
  // t0 and t1 bound the still-visible part of the segment; each of the four box edges can only
  // narrow them.
  double t0 = 0, t1 = 1;
  const double dx = x1 - x0, dy = y1 - y0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0, maxX - x0, y0, maxY - y0};
  for (int i = 0; i < 4; ++i) {
    // A zero p means the segment runs parallel to this edge: either wholly outside it (q < 0) or
    // not cut by it.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    // Negative p enters across the edge and raises t0; positive p leaves and lowers t1. Example:
    // x0 = -2, x1 = 6, maxX = 4 gives t0 = 0.25, t1 = 0.75, so x runs from 0 to 4.
    if (p[i] < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  const double nx0 = x0 + t0 * dx, ny0 = y0 + t0 * dy;
  const double nx1 = x0 + t1 * dx, ny1 = y0 + t1 * dy;
  x0 = nx0;
  y0 = ny0;
  x1 = nx1;
  y1 = ny1;
  return true;
}

}  // namespace

void appendBraille(std::string& out, std::uint8_t bits) {
  // Three UTF-8 bytes suffice because U+2800..U+28FF lies between U+0800 and U+FFFF.
  const char32_t cp = 0x2800 + bits;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

BrailleCanvas::BrailleCanvas(int columns, int rows) : columns_(std::max(columns, 0)), rows_(std::max(rows, 0)) {
  const auto cells = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
  bits_.assign(cells, 0);
  colors_.assign(cells, -1);
}

void BrailleCanvas::clear() {
  std::fill(bits_.begin(), bits_.end(), 0);
  std::fill(colors_.begin(), colors_.end(), -1);
}

void BrailleCanvas::setDot(int x, int y, int color) {
  if (x < 0 || y < 0 || x >= dotWidth() || y >= dotHeight()) return;
  // Dot (5, 9) falls in cell column 2, row 2, using bit kDotBits[1][1].
  const auto cell = static_cast<std::size_t>(y / 4) * columns_ + static_cast<std::size_t>(x / 2);
  bits_[cell] |= kDotBits[x % 2][y % 4];
  colors_[cell] = static_cast<std::int16_t>(std::clamp(color, -1, 32767));
}

bool BrailleCanvas::dot(int x, int y) const {
  if (x < 0 || y < 0 || x >= dotWidth() || y >= dotHeight()) return false;
  const auto cell = static_cast<std::size_t>(y / 4) * columns_ + static_cast<std::size_t>(x / 2);
  return (bits_[cell] & kDotBits[x % 2][y % 4]) != 0;
}

void BrailleCanvas::drawLine(double x0, double y0, double x1, double y1, int color) {
  if (dotWidth() == 0 || dotHeight() == 0) return;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  // Round to dot centres first so that a line ending exactly on the border stays inside.
  const double maxX = dotWidth() - 1, maxY = dotHeight() - 1;
  // Ends up to 0.49 past the last dot centre still round to that dot, never to one beyond it.
  if (!clipSegment(x0, y0, x1, y1, maxX + 0.49, maxY + 0.49)) return;
  const int ax = static_cast<int>(std::lround(x0)), ay = static_cast<int>(std::lround(y0));
  const int bx = static_cast<int>(std::lround(x1)), by = static_cast<int>(std::lround(y1));
  // Bresenham between the rounded end points; the clip keeps this within the canvas.
  int x = ax, y = ay;
  // dy is kept negative so one error term steers both axes; each step moves x, y or both.
  const int dx = std::abs(bx - ax), sx = ax < bx ? 1 : -1;
  const int dy = -std::abs(by - ay), sy = ay < by ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    setDot(x, y, color);
    if (x == bx && y == by) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

std::uint8_t BrailleCanvas::cellBits(int column, int row) const {
  // Out-of-range cells read as empty, so rowText of a missing row gives spaces.
  if (column < 0 || row < 0 || column >= columns_ || row >= rows_) return 0;
  return bits_[static_cast<std::size_t>(row) * columns_ + static_cast<std::size_t>(column)];
}

char32_t BrailleCanvas::cellRune(int column, int row) const { return 0x2800 + cellBits(column, row); }

int BrailleCanvas::cellColor(int column, int row) const {
  if (column < 0 || row < 0 || column >= columns_ || row >= rows_) return -1;
  return colors_[static_cast<std::size_t>(row) * columns_ + static_cast<std::size_t>(column)];
}

std::string BrailleCanvas::rowText(int row) const {
  std::string out;
  for (int c = 0; c < columns_; ++c) {
    const std::uint8_t bits = cellBits(c, row);
    if (bits == 0)
      out += ' ';
    else
      appendBraille(out, bits);
  }
  return out;
}

}  // namespace chart
