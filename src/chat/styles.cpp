#include "chat/styles.h"

#include <chrono>
#include <string_view>

namespace chat {
namespace {

using style::Color;
using style::Style;

constexpr std::string_view kAccent = "#FF6B35";
constexpr std::string_view kGrey = "#6B7280";
constexpr std::string_view kBlue = "#3B82F6";
constexpr std::string_view kAmber = "#F59E0B";
constexpr std::string_view kRed = "#EF4444";
constexpr std::string_view kGreen = "#10B981";
constexpr std::string_view kViolet = "#8B5CF6";

Style fg(std::string_view hex) { return Style().foreground(Color::hex(hex)); }

Styles buildStyles() {
  Styles s;
  s.title = fg(kAccent).bold().padding(0, 1);
  s.headerInfo = fg(kGrey).italic();
  s.userLabel = fg(kBlue).bold();
  s.assistantLabel = fg(kAccent).bold();
  s.activeStatus = fg(kAmber).italic();
  s.error = fg(kRed).bold();
  s.success = fg(kGreen);
  s.inputBox = Style().border(style::Border::rounded()).borderForeground(Color::hex(kAccent)).padding(0, 1);
  s.hint = fg(kGrey).italic();
  s.toolStatus = fg(kViolet).italic();
  s.rule = fg(kGrey);
  s.approvalDetail = fg(kAmber);
  s.approval = fg(kAmber).bold();
  s.approvalTool = fg(kViolet).bold();
  s.approveKey = fg(kGreen).bold();
  s.queue = fg(kGrey).italic();
  s.approvalMarker = fg(kAmber).bold();
  s.approvalDim = fg(kGrey);
  s.searchPrefix = fg(kGrey);
  s.searchNoMatch = fg(kRed);
  s.searchHighlight = fg(kAccent);
  s.spinner = fg(kAccent);
  return s;
}

}  // namespace

const Styles& styles() {
  static const Styles s = buildStyles();
  return s;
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
  plain.placeholder = fg(kGrey);
  input.setFocusedStyle(plain);
  input.setBlurredStyle(plain);
  return input;
}

tui::widgets::Spinner newSpinner() {
  tui::widgets::Spinner spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100));
  spinner.setStyle(styles().spinner);
  return spinner;
}

}  // namespace chat
