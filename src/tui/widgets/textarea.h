#pragma once
// A multi-line text input with soft wrapping, a scrolling window and the usual editing keys.
#include "style/style.h"
#include "tui/cmd.h"

#include <string>
#include <string_view>
#include <vector>

namespace tui::widgets {

// Toggles the cursor of the text area that issued it.
struct CursorBlinkMsg {
  int id = 0;
  int tag = 0;
};

enum class CursorMode { blink, steady, hidden };

struct TextAreaStyles {
  style::Style text;        // lines without the cursor
  style::Style cursorLine;  // the row that holds the cursor
  style::Style placeholder;
  style::Style prompt;
  style::Style lineNumber;
  style::Style cursor = style::Style().reverse();  // the character under the cursor
};

// Keys while focused (names as term::Key::name gives them):
//   typed text and pastes (line breaks in a paste always go in)   insert
//   left ctrl+b / right ctrl+f        one character, across line ends
//   up ctrl+p / down ctrl+n           one row, wrapped rows included, keeping the column
//   home ctrl+a / end ctrl+e          start / end of the line
//   alt+left ctrl+left alt+b / alt+right ctrl+right alt+f   one word
//   ctrl+home alt+< / ctrl+end alt+>  start / end of the text
//   backspace ctrl+h / delete ctrl+d  delete one character (joining lines at the ends)
//   alt+backspace ctrl+w / alt+delete alt+d   delete one word
//   ctrl+u / ctrl+k                   delete to the start / end of the line
//   enter ctrl+m                      line break, unless switched off with setInsertNewline(false)
class TextArea {
 public:
  TextArea();

  void setPlaceholder(std::string text) { placeholder_ = std::move(text); }
  void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  void setShowLineNumbers(bool on);
  // Characters at most (line breaks count as one); 0 = no limit.
  void setCharLimit(int limit) { charLimit_ = std::max(0, limit); }
  void setInsertNewline(bool on) { insertNewline_ = on; }
  // Total width in cells, prompt and line numbers included.
  void setWidth(int width);
  // Visible rows, clamped to at least 1 and to maxHeight when that is set.
  void setHeight(int height);
  void setMaxHeight(int maxHeight);  // 0 = none
  void setFocusedStyle(TextAreaStyles s) { focusedStyle_ = std::move(s); }
  void setBlurredStyle(TextAreaStyles s) { blurredStyle_ = std::move(s); }
  void setCursorMode(CursorMode mode);

  int width() const { return width_; }
  int height() const { return height_; }
  int maxHeight() const { return maxHeight_; }
  bool focused() const { return focused_; }

  // Gives the text area the keyboard; returns its blink command.
  Cmd focus();
  void blur();

  std::string value() const;
  // Replaces the text (cut to the limit); the cursor goes to the end of the text.
  void setValue(std::string_view text);
  // Inserts at the cursor, as a paste would.
  void insertString(std::string_view text);
  void reset() { setValue(""); }
  int length() const;  // characters, line breaks included
  int lineCount() const { return static_cast<int>(lines_.size()); }
  int line() const { return row_; }  // the cursor's line, from 0
  // Rows the text takes when soft wrapped at the current width (the cursor's row included).
  int rowCount() const { return static_cast<int>(layout().size()); }
  int column() const { return col_; }  // the cursor's character within its line

  void cursorStart();  // start of the line
  void cursorEnd();    // end of the line
  void moveToBegin();  // start of the text
  void moveToEnd();    // end of the text

  // The cursor-blink command: after a short while a CursorBlinkMsg for this text area.
  Cmd blinkCmd() const;
  // Handles keys while focused and its own blink messages; returns the next blink command
  // when the cursor blinks.
  Cmd update(const Msg& msg);
  // Exactly `height` rows, each `width` cells wide.
  std::string view() const;

 private:
  struct Cell {
    std::string text;
    int width = 0;
  };
  using Line = std::vector<Cell>;
  struct Row {
    int line = 0;
    int start = 0;
    int end = 0;
  };

  static Line segment(std::string_view text);
  int contentWidth() const;
  int lineNumberWidth() const;
  std::vector<Row> layout() const;
  void wrapLine(int line, std::vector<Row>& rows) const;
  // The cursor's visual row and column within `rows`.
  std::pair<int, int> cursorPosition(const std::vector<Row>& rows) const;
  int columnAt(const std::vector<Row>& rows, int rowIndex, int x) const;
  void keepCursorVisible();
  void rememberX();

  void insertText(std::string_view text, bool allowNewlines);
  void replaceLine(int row, const std::string& text, std::size_t cursorByte);
  std::string lineText(int row, int from, int to) const;
  void deleteRange(int from, int to);  // within the cursor's line
  void joinWithNext();
  void characterLeft();
  void characterRight();
  void rowUp();
  void rowDown();
  void wordLeft();
  void wordRight();
  void deleteCharBackward();
  void deleteCharForward();
  void deleteWordBackward();
  void deleteWordForward();
  Cmd restartBlink();

  std::vector<Line> lines_;
  int row_ = 0;
  int col_ = 0;
  int wantX_ = -1;  // column kept by up and down; -1 = the cursor's own
  int scroll_ = 0;  // first visible row

  std::string placeholder_;
  std::string prompt_;
  bool showLineNumbers_ = false;
  int charLimit_ = 0;
  bool insertNewline_ = true;
  int width_ = 40;
  int height_ = 6;
  int maxHeight_ = 99;
  bool focused_ = false;
  TextAreaStyles focusedStyle_;
  TextAreaStyles blurredStyle_;
  CursorMode cursorMode_ = CursorMode::blink;
  bool cursorOn_ = true;
  int id_;
  int blinkTag_ = 0;
};

}  // namespace tui::widgets
