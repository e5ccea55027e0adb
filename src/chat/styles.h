#pragma once
// How the chat looks: the style table, built once at start-up and read-only afterwards, and
// the input and spinner widgets as the chat sets them up.
#include "style/style.h"
#include "tui/widgets/spinner.h"
#include "tui/widgets/textarea.h"

namespace chat {

// The chat's styles, built once.
struct Styles {
  style::Style title, headerInfo, userLabel, assistantLabel, activeStatus, error, success, inputBox, hint, toolStatus,
      rule, approvalDetail, approval, approvalTool, approveKey, queue, approvalMarker, approvalDim;
  // Made where they are used in the original design; kept here so they are built once too.
  style::Style searchPrefix, searchNoMatch, searchHighlight, spinner;
};
const Styles& styles();

// The input widget as the chat uses it: placeholder "Type your message...", focused, at most
// 4096 characters, 80 x 1, no line numbers and no prompt, Enter never inserts a line break,
// plain cursor-line and prompt styles.
tui::widgets::TextArea newInput();
// The activity spinner: eight braille frames (each followed by a space), one every 100 ms,
// in the accent colour.
tui::widgets::Spinner newSpinner();

}  // namespace chat
