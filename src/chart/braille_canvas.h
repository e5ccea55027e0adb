#pragma once
// A character canvas of braille cells: each cell holds 2x4 dots, so a canvas of C columns
// and R rows has 2C x 4R dots. Dots are addressed from the top-left corner.
#include <cstdint>
#include <string>
#include <vector>

namespace chart {

class BrailleCanvas {
 public:
  // Sizes below 0 are taken as 0.
  BrailleCanvas(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int dotWidth() const { return columns_ * 2; }
  int dotHeight() const { return rows_ * 4; }

  // Sets one dot; `color` is a caller-chosen colour number given to the whole cell (the
  // last dot set in a cell decides). Dots outside the canvas are ignored.
  void setDot(int x, int y, int color = 0);
  bool dot(int x, int y) const;

  // Draws a straight line of dots between two points in dot coordinates. The part that
  // lies outside the canvas is clipped away, so far-away points cost nothing.
  void drawLine(double x0, double y0, double x1, double y1, int color = 0);

  // The braille character of a cell (U+2800 when no dot is set) and its colour number
  // (-1 when no dot is set).
  char32_t cellRune(int column, int row) const;
  int cellColor(int column, int row) const;
  bool cellEmpty(int column, int row) const { return cellBits(column, row) == 0; }

  // One row as plain text: empty cells as spaces, the others as braille characters.
  std::string rowText(int row) const;

  void clear();

 private:
  std::uint8_t cellBits(int column, int row) const;

  int columns_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> bits_;
  std::vector<std::int16_t> colors_;
};

// Appends the UTF-8 form of a braille pattern (the low 8 bits are the dots).
void appendBraille(std::string& out, std::uint8_t bits);

}  // namespace chart
