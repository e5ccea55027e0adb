#pragma once
// Putting rendered blocks (multi-line strings) next to and under each other.
#include "style/style.h"

#include <string>
#include <string_view>
#include <vector>

namespace style {

// Fills `line` with spaces on the right up to `width` cells (longer lines are unchanged).
std::string padRight(std::string_view line, int width);

// Widest line of a block, in cells.
int blockWidth(std::string_view block);
// Number of lines of a block (an empty block has one line).
int blockHeight(std::string_view block);

enum class VAlign { top, middle, bottom };

// Places blocks side by side; shorter blocks are filled with blank lines at `pos`, and each
// block's lines are filled to the block's width.
std::string joinHorizontal(VAlign pos, const std::vector<std::string>& blocks);

// Stacks blocks; lines narrower than the widest are filled according to `pos`.
std::string joinVertical(Align pos, const std::vector<std::string>& blocks);

}  // namespace style
