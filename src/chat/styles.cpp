/*
 * Builds the chat's style table once for each background and hands out the one for the background
 * in effect, and sets up the input and spinner widgets. Every table entry starts from a colour of
 * that background's palette, and the widget makers read from the same palette or table.
 */
#include "chat/styles.h"

#include "style/palette.h"

#include <chrono>
#include <string_view>

namespace chat {
namespace {

using style::Color;
using style::Style;

// A new style with only the foreground set; buildStyles chains bold, italic, padding or borders
// onto it.
Style fg(const Color& color) { return Style().foreground(color); }

Styles buildStyles(style::Background background) {
  const style::Palette& p = style::palette(background);
  Styles s;
  s.title = fg(p.accent).bold().padding(0, 1);
  s.headerInfo = fg(p.grey).italic();
  s.userLabel = fg(p.blue).bold();
  s.assistantLabel = fg(p.accent).bold();
  s.activeStatus = fg(p.amber).italic();
  s.error = fg(p.red).bold();
  s.success = fg(p.green);
  s.inputBox = Style().border(style::Border::rounded()).borderForeground(p.accent).padding(0, 1);
  s.hint = fg(p.grey).italic();
  s.toolStatus = fg(p.violet).italic();
  s.rule = fg(p.grey);
  s.approvalDetail = fg(p.amber);
  s.approval = fg(p.amber).bold();
  s.approvalTool = fg(p.violet).bold();
  s.approveKey = fg(p.green).bold();
  s.queue = fg(p.grey).italic();
  s.approvalMarker = fg(p.amber).bold();
  s.approvalDim = fg(p.grey);
  s.searchPrefix = fg(p.grey);
  s.searchNoMatch = fg(p.red);
  s.searchHighlight = fg(p.accent);
  s.spinner = fg(p.accent);
  return s;
}

}  // namespace

// Both tables are built on the first call, as function-local statics, so later calls only compare
// the background. A background change between calls switches tables without rebuilding. Any
// background other than light gets the dark table.
const Styles& styles() {
  static const Styles dark = buildStyles(style::Background::dark);
  static const Styles light = buildStyles(style::Background::light);
  return style::background() == style::Background::light ? light : dark;
}

tui::widgets::TextArea newInput() {
  tui::widgets::TextArea input;
  input.setPlaceholder("Type your message...");
  input.focus();
  input.setCharLimit(4096);
  input.setWidth(80);
  input.setHeight(1);
  input.setShowLineNumbers(false);
  input.setPrompt("");
  input.setInsertNewline(false);
  tui::widgets::TextAreaStyles plain;
  plain.placeholder = fg(style::palette().grey);
  // The same styles serve focused and blurred, so the input looks the same whether or not it has
  // focus.
  input.setFocusedStyle(plain);
  input.setBlurredStyle(plain);
  return input;
}

tui::widgets::Spinner newSpinner() {
  tui::widgets::Spinner spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100));
  // The style comes from the table for the background in effect when the spinner is made.
  spinner.setStyle(styles().spinner);
  return spinner;
}

}  // namespace chat
