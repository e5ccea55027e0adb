#pragma once
// The screen's arithmetic: how many rows the input box and the transcript get, from the
// terminal size, the input text and the rows drawn between them. UI thread only.
#include "chat/model.h"

#include <string_view>

namespace chat {

// A window size arrived: keeps it, sizes the viewport (W) and the input (W - 4), lays the
// screen out, renders the transcript at the new width, scrolls it to the bottom and marks
// the model ready.
void setWindowSize(TuiModel& m, int width, int height);

// Sets the input's and the transcript's heights from the terminal size, the input text and
// the rows drawn below the transcript. A transcript scrolled to its end stays there.
void recalcLayout(TuiModel& m);

// Rows `text` takes in an input `width` cells wide: per line, floor(cells / width) + 1;
// the sum clamped to 1..maxHeight. 1 when width < 1.
int calcInputHeight(std::string_view text, int width, int maxHeight);

}  // namespace chat
