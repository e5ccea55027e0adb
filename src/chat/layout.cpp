#include "chat/layout.h"

#include "chat/transcript.h"
#include "chat/view.h"
#include "style/width.h"

#include <algorithm>

namespace chat {

int calcInputHeight(std::string_view text, int width, int maxHeight) {
  if (width < 1) return 1;
  int rows = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    rows += style::displayWidth(line) / width + 1;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::max(1, std::min(rows, maxHeight));
}

void recalcLayout(TuiModel& m) {
  const int inputRows = m.searchActive ? 1 : calcInputHeight(m.input.value(), m.width - 4, std::max(m.height / 3, 1));
  m.input.setHeight(inputRows);
  // Besides the header (2), the input box (inputRows + 2) and the help line, the screen has
  // room for one status line; approval prompts and queued messages take rows from the
  // transcript, so that the header stays on the screen.
  const std::string below = renderBelowTranscript(m);
  const int belowRows = static_cast<int>(std::count(below.begin(), below.end(), '\n'));
  const bool following = m.viewport.atBottom();
  m.viewport.setHeight(m.messages, std::max(m.height - inputRows - 5 - std::max(belowRows, 1), 3));
  if (following) m.viewport.gotoBottom(m.messages);
}

void setWindowSize(TuiModel& m, int width, int height) {
  m.width = width;
  m.height = height;
  m.viewport.setWidth(std::max(width, 1));
  m.input.setWidth(std::max(width - 4, 1));
  recalcLayout(m);
  refreshTranscript(m);
  m.ready = true;
}

}  // namespace chat
