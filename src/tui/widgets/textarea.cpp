/*
 * Holds the text as lines of grapheme cells, each with its text and display width, and keeps the
 * cursor as a line index plus a cell index within that line. Each edit rebuilds the affected
 * line's text and re-segments it through replaceLine, which turns a byte offset back into a cell
 * column. Vertical movement, scrolling and drawing all share one soft-wrap layout that is
 * recomputed from the lines on every use; cursorPosition and columnAt convert between cell columns
 * and visual rows. update handles a key, clears the remembered column except for up and down,
 * scrolls, then restarts blinking. Blink messages carry this instance's id and a tag that is
 * bumped on every restart, so older chains stop.
 */
#include "tui/widgets/textarea.h"

#include "style/width.h"
#include "style/wrap.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>

namespace tui::widgets {
namespace {

using namespace std::chrono_literals;

constexpr auto kBlinkInterval = 530ms;
// A tab is expanded into this many single-space cells when text is segmented.
constexpr int kTabWidth = 4;

// Atomic so that text areas built on different threads still get distinct ids; update uses the id
// to ignore other text areas' blink messages.
std::atomic<int> gNextId{1};

// Only a plain single space separates words and offers a wrap point; tabs have already been
// expanded into spaces.
bool isSpace(const std::string& cell) { return cell == " "; }

}  // namespace

// Starts with one empty line, so lines_ is never empty and row 0 / column 0 is always a valid
// cursor.
TextArea::TextArea() : lines_(1), id_(gNextId.fetch_add(1)) {}

// Splits text into grapheme segments, so a letter with combining marks or a multi-codepoint emoji
// becomes one cell; escape sequences are dropped.
TextArea::Line TextArea::segment(std::string_view text) {
  Line cells;
  style::SegmentIterator it(text);
  style::Segment s;
  while (it.next(s)) {
    if (s.escape) continue;
    const unsigned char first = static_cast<unsigned char>(s.text[0]);
    if (first == '\t') {
      for (int i = 0; i < kTabWidth; ++i) cells.push_back(Cell{" ", 1});
      continue;
    }
    if (first < 0x20 || first == 0x7F) continue;  // other control characters never go in
    cells.push_back(Cell{std::string(s.text), s.width});
  }
  return cells;
}

// The line-number gutter changes the content width, and with it the wrap, so the scroll position
// is rechecked.
void TextArea::setShowLineNumbers(bool on) {
  showLineNumbers_ = on;
  keepCursorVisible();
}

void TextArea::setWidth(int width) {
  width_ = std::max(1, width);
  keepCursorVisible();
}

void TextArea::setHeight(int height) {
  height_ = std::max(1, height);
  // A maxHeight of 0 means no cap.
  if (maxHeight_ > 0) height_ = std::min(height_, maxHeight_);
  keepCursorVisible();
}

void TextArea::setMaxHeight(int maxHeight) {
  maxHeight_ = std::max(0, maxHeight);
  // Re-applies the current height so it obeys the new cap; a height of 10 becomes 4 after
  // setMaxHeight(4).
  setHeight(height_);
}

void TextArea::setCursorMode(CursorMode mode) {
  cursorMode_ = mode;
  // Switching mode always starts with the cursor shown, even if a blink had just hidden it.
  cursorOn_ = true;
}

Cmd TextArea::focus() {
  focused_ = true;
  cursorOn_ = true;
  // Uses the current tag without bumping it, so a chain already in flight for this tag stays
  // valid.
  return blinkCmd();
}

// update ignores blink messages while unfocused, so the pending blink chain ends here.
void TextArea::blur() { focused_ = false; }

std::string TextArea::value() const {
  std::string out;
  for (std::size_t r = 0; r < lines_.size(); ++r) {
    if (r) out.push_back('\n');
    for (const Cell& c : lines_[r]) out += c.text;
  }
  return out;
}

// Cells plus one per line break, e.g. "ab\ncd" gives 2 + 2 + 1 = 5.
int TextArea::length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const Line& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::setValue(std::string_view text) {
  // Clears to one empty line first, so the character limit is measured from zero and not from the
  // old text.
  lines_.assign(1, Line{});
  row_ = col_ = 0;
  scroll_ = 0;
  insertText(text, true);
  // moveToEnd also rechecks scrolling, so the end of a long text is in view.
  moveToEnd();
}

void TextArea::insertString(std::string_view text) {
  insertText(text, true);
  keepCursorVisible();
}

// Concatenates cells [from, to) of a line; callers keep the range inside the line.
std::string TextArea::lineText(int row, int from, int to) const {
  std::string out;
  const Line& l = lines_[static_cast<std::size_t>(row)];
  for (int i = from; i < to; ++i) out += l[static_cast<std::size_t>(i)].text;
  return out;
}

// Re-segments the whole line because joining text can merge graphemes across the join; a typed
// combining accent after "e" becomes part of that cell. The cursor lands after the last cell that
// ends at or before cursorByte: for "a" + "b" + "c" with cursorByte 2 it goes to column 2, and a
// byte offset inside a cluster puts it before that cluster.
void TextArea::replaceLine(int row, const std::string& text, std::size_t cursorByte) {
  Line cells = segment(text);
  std::size_t bytes = 0;
  int col = 0;
  for (const Cell& c : cells) {
    if (bytes + c.text.size() > cursorByte) break;
    bytes += c.text.size();
    ++col;
  }
  lines_[static_cast<std::size_t>(row)] = std::move(cells);
  row_ = row;
  col_ = col;
}

void TextArea::insertText(std::string_view text, bool allowNewlines) {
  // Clean pieces, one per line, cut to the character limit.
  std::vector<std::string> pieces;
  // -1 means no limit; otherwise the number of characters still allowed, each cell and each line
  // break costing one.
  int room = charLimit_ > 0 ? charLimit_ - length() : -1;
  if (room == 0) return;
  for (std::string_view part : style::splitLines(text)) {
    if (!pieces.empty()) {
      if (!allowNewlines) {
        // Line breaks in typed text become spaces; each space costs one character.
        pieces.back() += ' ';  // typed text never breaks lines
        if (room > 0) --room;
      } else {
        // A kept line break costs one character and is dropped when none are left. With a limit of
        // 5, "ab\ncd\nef" uses 2, 1 and 2, then stops, leaving "ab\ncd".
        if (room == 0) break;
        if (room > 0) --room;
        pieces.emplace_back();
      }
    } else {
      pieces.emplace_back();
    }
    // Counts cells, so a whole grapheme cluster costs one character.
    for (const Cell& c : segment(part)) {
      if (room == 0) break;
      if (room > 0) --room;
      pieces.back() += c.text;
    }
    if (room == 0) break;
  }
  // Nothing survived, so the text and cursor stay as they are.
  if (pieces.empty()) return;

  const int lineEnd = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
  const std::string before = lineText(row_, 0, col_);
  const std::string after = lineText(row_, col_, lineEnd);
  if (pieces.size() == 1) {
    // A single piece is spliced into the cursor's line, and the cursor goes after it.
    replaceLine(row_, before + pieces[0] + after, before.size() + pieces[0].size());
  } else {
    const int first = row_;
    std::vector<Line> added;
    // Middle pieces become whole new lines, and an empty line is added for the last piece; they
    // are inserted first so that the last line's index exists before replaceLine writes it.
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) added.push_back(segment(pieces[i]));
    added.push_back(Line{});
    lines_.insert(lines_.begin() + first + 1, added.begin(), added.end());
    // The cursor set here is overwritten by the next replaceLine, which leaves it after the last
    // pasted piece and before the old tail.
    replaceLine(first, before + pieces[0], 0);
    const int last = first + static_cast<int>(pieces.size()) - 1;
    replaceLine(last, pieces.back() + after, pieces.back().size());
  }
  // Any edit forgets the column kept by up and down.
  wantX_ = -1;
}

// Removes cells [from, to) of the cursor's line; the cursor ends at from, and neighbouring cells
// may merge when re-segmented.
void TextArea::deleteRange(int from, int to) {
  const int end = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
  const std::string head = lineText(row_, 0, from);
  replaceLine(row_, head + lineText(row_, to, end), head.size());
}

// Appends the next line to the cursor's line, keeping the cursor at its column; on the last line
// nothing happens.
void TextArea::joinWithNext() {
  if (row_ + 1 >= lineCount()) return;
  const std::string head = lineText(row_, 0, col_);
  const std::string text = lineText(row_, 0, static_cast<int>(lines_[static_cast<std::size_t>(row_)].size())) +
                           lineText(row_ + 1, 0, static_cast<int>(lines_[static_cast<std::size_t>(row_ + 1)].size()));
  lines_.erase(lines_.begin() + row_ + 1);
  replaceLine(row_, text, head.size());
}

void TextArea::cursorStart() {
  col_ = 0;
  wantX_ = -1;
  keepCursorVisible();
}

void TextArea::cursorEnd() {
  col_ = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
  wantX_ = -1;
  keepCursorVisible();
}

void TextArea::moveToBegin() {
  row_ = 0;
  cursorStart();
}

void TextArea::moveToEnd() {
  row_ = lineCount() - 1;
  cursorEnd();
}

// At column 0 it moves to the end of the previous line; at the very start of the text it stays
// put.
void TextArea::characterLeft() {
  if (col_ > 0) {
    --col_;
  } else if (row_ > 0) {
    --row_;
    col_ = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
  }
}

// At the end of a line it moves to the start of the next line; at the end of the text it stays
// put.
void TextArea::characterRight() {
  if (col_ < static_cast<int>(lines_[static_cast<std::size_t>(row_)].size())) {
    ++col_;
  } else if (row_ + 1 < lineCount()) {
    ++row_;
    col_ = 0;
  }
}

// At column 0 it only crosses to the end of the previous line. Otherwise it skips spaces, then the
// word before them: in "hello world" column 11 goes to 6.
void TextArea::wordLeft() {
  const Line& l = lines_[static_cast<std::size_t>(row_)];
  if (col_ == 0) {
    characterLeft();
    return;
  }
  while (col_ > 0 && isSpace(l[static_cast<std::size_t>(col_ - 1)].text)) --col_;
  while (col_ > 0 && !isSpace(l[static_cast<std::size_t>(col_ - 1)].text)) --col_;
}

// At the end of a line it only crosses to the next line. Otherwise it skips spaces, then a word:
// in "hello world" column 0 goes to 5, then 5 goes to 11.
void TextArea::wordRight() {
  const Line& l = lines_[static_cast<std::size_t>(row_)];
  const int n = static_cast<int>(l.size());
  if (col_ == n) {
    characterRight();
    return;
  }
  while (col_ < n && isSpace(l[static_cast<std::size_t>(col_)].text)) ++col_;
  while (col_ < n && !isSpace(l[static_cast<std::size_t>(col_)].text)) ++col_;
}

void TextArea::deleteCharBackward() {
  if (col_ > 0) {
    deleteRange(col_ - 1, col_);
  } else if (row_ > 0) {
    // At column 0 it steps to the end of the previous line and joins, so the cursor ends at the
    // join point.
    --row_;
    col_ = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
    joinWithNext();
  }
}

void TextArea::deleteCharForward() {
  if (col_ < static_cast<int>(lines_[static_cast<std::size_t>(row_)].size())) {
    deleteRange(col_, col_ + 1);
  } else {
    joinWithNext();
  }
}

void TextArea::deleteWordBackward() {
  if (col_ == 0) {
    deleteCharBackward();
    return;
  }
  // Deletes from the start of the previous word up to the old cursor; in "one two  " the cursor
  // goes back past the spaces and "two", leaving "one ".
  const int end = col_;
  wordLeft();
  deleteRange(col_, end);
}

void TextArea::deleteWordForward() {
  const int n = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
  if (col_ == n) {
    joinWithNext();
    return;
  }
  // Deletes from the cursor through the end of the next word; "one two" from column 0 leaves "
  // two".
  const int start = col_;
  wordRight();
  const int end = col_;
  col_ = start;
  deleteRange(start, end);
}

int TextArea::lineNumberWidth() const {
  if (!showLineNumbers_) return 0;
  // Digits of the line count, at least 3, plus one separating space: 5 lines take 4 cells and 1234
  // lines take 5.
  int digits = static_cast<int>(fmt::format("{}", lineCount()).size());
  return std::max(3, digits) + 1;
}

// Whatever is left after the prompt and the gutter, never below 1; width 12 with the prompt "> "
// and line numbers leaves 12 - 2 - 4 = 6.
int TextArea::contentWidth() const { return std::max(1, width_ - style::displayWidth(prompt_) - lineNumberWidth()); }

// Word wrap of one line. A row holds at most contentWidth cells, except that one space
// may hang past the edge after a word that fills the row. The end of the line always has a
// row of its own to put the cursor on, so a line that fills its last row gets an empty one.
void TextArea::wrapLine(int li, std::vector<Row>& rows) const {
  const Line& cells = lines_[static_cast<std::size_t>(li)];
  const int n = static_cast<int>(cells.size());
  const int w = contentWidth();
  int start = 0, used = 0, i = 0;
  // Closes the current row at end and starts the next one there with nothing used.
  auto push = [&](int end) {
    rows.push_back(Row{li, start, end});
    start = end;
    used = 0;
  };
  while (i < n) {
    if (isSpace(cells[static_cast<std::size_t>(i)].text)) {
      // A space that does not fit: if the row is exactly full and ends in a word, the space hangs
      // on that row and the next row starts after it; otherwise the space opens the new row. With
      // width 5, "hello world" gives the row [0, 6) and then "world" from 6.
      if (used + 1 > w) {
        if (used == w && i > start && !isSpace(cells[static_cast<std::size_t>(i - 1)].text)) {
          push(i + 1);
          ++i;
          continue;
        }
        push(i);
      }
      used += 1;
      ++i;
      continue;
    }
    int j = i, wordWidth = 0;
    // Measures the whole word, so a word that fits a row moves down as a unit.
    while (j < n && !isSpace(cells[static_cast<std::size_t>(j)].text))
      wordWidth += cells[static_cast<std::size_t>(j++)].width;
    // A word that does not fit in a partly used row starts a new row.
    if (used > 0 && used + wordWidth > w) push(i);
    // A word wider than a whole row is broken between cells, and a wide character is never split:
    // "日本語" at width 5 puts 日本 (4 cells) on one row and 語 on the next.
    if (wordWidth > w) {
      for (int k = i; k < j; ++k) {
        const int cw = cells[static_cast<std::size_t>(k)].width;
        if (used > 0 && used + cw > w) push(k);
        used += cw;
      }
    } else {
      used += wordWidth;
    }
    i = j;
  }
  // The last row of the line always runs to its end, even when empty.
  rows.push_back(Row{li, start, n});
  // A full last row gets an empty row after it for the cursor at the line's end; "world" filling
  // width 5 adds the row [11, 11).
  if (used >= w && n > start) rows.push_back(Row{li, n, n});
}

std::vector<TextArea::Row> TextArea::layout() const {
  std::vector<Row> rows;
  rows.reserve(lines_.size());
  // Rebuilt from the lines on every call, so it always matches the current text and width.
  for (int li = 0; li < lineCount(); ++li) wrapLine(li, rows);
  return rows;
}

std::pair<int, int> TextArea::cursorPosition(const std::vector<Row>& rows) const {
  int found = 0;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    // Takes the last row of the cursor's line that starts at or before the column, so a column on
    // a row boundary belongs to the later row.
    if (rows[static_cast<std::size_t>(r)].line == row_ && rows[static_cast<std::size_t>(r)].start <= col_) found = r;
    if (rows[static_cast<std::size_t>(r)].line > row_) break;
  }
  const Row& row = rows[static_cast<std::size_t>(found)];
  const Line& cells = lines_[static_cast<std::size_t>(row_)];
  int x = 0;
  // x is the width of the cells from the row's start up to the cursor. On a hanging space it can
  // equal the content width, which callers treat as the start of the next row.
  for (int k = row.start; k < col_; ++k) x += cells[static_cast<std::size_t>(k)].width;
  return {found, x};
}

int TextArea::columnAt(const std::vector<Row>& rows, int rowIndex, int x) const {
  const Row& row = rows[static_cast<std::size_t>(rowIndex)];
  const Line& cells = lines_[static_cast<std::size_t>(row.line)];
  int acc = 0;
  for (int k = row.start; k < row.end; ++k) {
    const int cw = cells[static_cast<std::size_t>(k)].width;
    // Returns the first cell whose span reaches past x; with "world" starting at cell 6, x = 2
    // gives cell 8.
    if (acc + cw > x) return k;
    acc += cw;
  }
  const bool lastOfLine =
      rowIndex + 1 >= static_cast<int>(rows.size()) || rows[static_cast<std::size_t>(rowIndex + 1)].line != row.line;
  if (lastOfLine) return row.end;
  // Past the end of a row that is not the line's last, the cursor stops before the row's final
  // cell so that it stays on this visual row; past the last row it goes to the line's end.
  return std::max(row.start, row.end - 1);
}

void TextArea::rowUp() {
  const auto rows = layout();
  auto [r, x] = cursorPosition(rows);
  // The column is remembered on the first vertical move only, so up and down in a row keep it;
  // update clears it after any other key.
  if (wantX_ < 0) wantX_ = x;
  if (r == 0) return;
  row_ = rows[static_cast<std::size_t>(r - 1)].line;
  col_ = columnAt(rows, r - 1, wantX_);
}

void TextArea::rowDown() {
  const auto rows = layout();
  auto [r, x] = cursorPosition(rows);
  if (wantX_ < 0) wantX_ = x;
  if (r + 1 >= static_cast<int>(rows.size())) return;
  row_ = rows[static_cast<std::size_t>(r + 1)].line;
  col_ = columnAt(rows, r + 1, wantX_);
}

void TextArea::keepCursorVisible() {
  const auto rows = layout();
  auto [r, x] = cursorPosition(rows);
  // A cursor at or past the content width is drawn at the start of the next row, so that row has
  // to be in view.
  if (x >= contentWidth() && r + 1 < static_cast<int>(rows.size())) ++r;
  if (r < scroll_) scroll_ = r;
  if (r >= scroll_ + height_) scroll_ = r - height_ + 1;
  // Scrolls just far enough, then clamps so no blank rows show below the text unless it is shorter
  // than the height; five one-row lines with height 3 and the cursor on the last give scroll 2.
  scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(rows.size()) - height_));
}

Cmd TextArea::blinkCmd() const {
  // Only blink mode has a timer; the empty command ends the chain.
  if (cursorMode_ != CursorMode::blink) return {};
  const int id = id_, tag = blinkTag_;
  // Captures the id and tag by value, so the message names the chain that was current when the
  // command was made.
  return Cmd::tick(kBlinkInterval, [id, tag](auto) { return Msg(CursorBlinkMsg{id, tag}); });
}

Cmd TextArea::restartBlink() {
  cursorOn_ = true;
  if (cursorMode_ != CursorMode::blink || !focused_) return {};
  // Bumping the tag stops the chain already in flight, so a key press never leaves two chains
  // toggling the cursor.
  ++blinkTag_;
  return blinkCmd();
}

Cmd TextArea::update(const Msg& msg) {
  if (const auto* blink = msg.as<CursorBlinkMsg>()) {
    // Accepts only this text area's message with the current tag while focused and blinking;
    // because the tag is bumped on use, each message toggles at most once.
    if (blink->id != id_ || blink->tag != blinkTag_ || !focused_ || cursorMode_ != CursorMode::blink) return {};
    cursorOn_ = !cursorOn_;
    ++blinkTag_;
    return blinkCmd();
  }
  const auto* key = msg.as<KeyMsg>();
  if (!key || !focused_) return {};
  bool vertical = false;
  if (key->isPaste()) {
    // A paste keeps its line breaks even when Enter is switched off.
    insertText(key->text, true);
  } else {
    const std::string name = key->name();
    if (name == "left" || name == "ctrl+b") {
      characterLeft();
    } else if (name == "right" || name == "ctrl+f") {
      characterRight();
    } else if (name == "up" || name == "ctrl+p") {
      rowUp();
      vertical = true;
    } else if (name == "down" || name == "ctrl+n") {
      rowDown();
      vertical = true;
    } else if (name == "home" || name == "ctrl+a") {
      col_ = 0;
    } else if (name == "end" || name == "ctrl+e") {
      col_ = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
    } else if (name == "alt+left" || name == "ctrl+left" || name == "alt+b") {
      wordLeft();
    } else if (name == "alt+right" || name == "ctrl+right" || name == "alt+f") {
      wordRight();
    } else if (name == "ctrl+home" || name == "alt+<") {
      row_ = 0;
      col_ = 0;
    } else if (name == "ctrl+end" || name == "alt+>") {
      row_ = lineCount() - 1;
      col_ = static_cast<int>(lines_.back().size());
    } else if (name == "backspace" || name == "ctrl+h") {
      deleteCharBackward();
    } else if (name == "delete" || name == "ctrl+d") {
      deleteCharForward();
    } else if (name == "alt+backspace" || name == "ctrl+w") {
      deleteWordBackward();
    } else if (name == "alt+delete" || name == "alt+d") {
      deleteWordForward();
    } else if (name == "ctrl+u") {
      deleteRange(0, col_);
    } else if (name == "ctrl+k") {
      if (col_ == static_cast<int>(lines_[static_cast<std::size_t>(row_)].size())) {
        joinWithNext();
      } else {
        deleteRange(col_, static_cast<int>(lines_[static_cast<std::size_t>(row_)].size()));
      }
    } else if (name == "enter" || name == "ctrl+m") {
      // Returns before scrolling and restarting the blink, so a refused Enter leaves everything as
      // it was.
      if (!insertNewline_) return {};
      insertText("\n", true);
    } else if (key->isText()) {
      // Typed text may not break lines; a line break in it becomes a space.
      insertText(key->text, false);
    } else {
      // Unknown keys change nothing and do not restart the blink.
      return {};
    }
  }
  // Only up and down keep the remembered column.
  if (!vertical) wantX_ = -1;
  keepCursorVisible();
  return restartBlink();
}

std::string TextArea::view() const {
  const TextAreaStyles& st = focused_ ? focusedStyle_ : blurredStyle_;
  const int w = contentWidth();
  const int numberWidth = lineNumberWidth();
  const std::string prompt = st.prompt.render(prompt_);
  const bool cursorVisible =
      focused_ && cursorMode_ != CursorMode::hidden && (cursorMode_ == CursorMode::steady || cursorOn_);
  auto numberCell = [&](int number) {
    if (numberWidth == 0) return std::string();
    // The number is right-aligned in the gutter and followed by a space, e.g. "  1 " in 4 cells; 0
    // gives a blank gutter for wrapped and filler rows.
    std::string text = number > 0 ? fmt::format("{:>{}} ", number, numberWidth - 1)
                                  : std::string(static_cast<std::size_t>(numberWidth), ' ');
    return st.lineNumber.render(text);
  };
  auto fill = [](const style::Style& s, int n) {
    return n > 0 ? s.render(std::string(static_cast<std::size_t>(n), ' ')) : std::string();
  };

  std::string out;
  // The placeholder shows only when the text is entirely empty, a single empty line.
  if (lines_.size() == 1 && lines_[0].empty() && !placeholder_.empty()) {
    const auto placeholderLines = style::splitLines(placeholder_);
    for (int i = 0; i < height_; ++i) {
      if (i) out.push_back('\n');
      // Only the first placeholder row gets a line number.
      out += numberCell(i == 0 ? 1 : 0);
      out += prompt;
      std::string_view text = i < static_cast<int>(placeholderLines.size())
                                  ? placeholderLines[static_cast<std::size_t>(i)]
                                  : std::string_view();
      std::string cut = style::truncate(text, w);
      int used = style::displayWidth(cut);
      if (i == 0 && cursorVisible) {
        style::SegmentIterator it(cut);
        style::Segment first;
        // The placeholder's first grapheme is drawn under the cursor; an empty first row gets a
        // cursor space that takes one cell.
        if (it.next(first) && !first.escape) {
          out += st.cursor.render(first.text);
          out += st.placeholder.render(std::string_view(cut).substr(first.text.size()));
        } else {
          out += st.cursor.render(" ");
          used = 1;
        }
      } else {
        out += st.placeholder.render(cut);
      }
      // Each row is padded to the content width, the first in the cursor-line style.
      out += fill(i == 0 ? st.cursorLine : st.text, w - used);
    }
    return out;
  }

  const auto rows = layout();
  auto [cursorRow, cursorX] = cursorPosition(rows);
  // The cursor after a full row or on a hanging space is drawn at the start of the next row,
  // matching keepCursorVisible.
  if (cursorX >= w && cursorRow + 1 < static_cast<int>(rows.size())) {
    ++cursorRow;
    cursorX = 0;
  }
  const int total = static_cast<int>(rows.size());
  // Clamped here as well so the view never starts past the last full screen of rows.
  const int top = std::clamp(scroll_, 0, std::max(0, total - height_));
  for (int i = 0; i < height_; ++i) {
    if (i) out.push_back('\n');
    const int ri = top + i;
    // Rows below the text are filled with a blank gutter, the prompt and spaces.
    if (ri >= total) {
      out += numberCell(0);
      out += prompt;
      out += fill(st.text, w);
      continue;
    }
    const Row& row = rows[static_cast<std::size_t>(ri)];
    const Line& cells = lines_[static_cast<std::size_t>(row.line)];
    // Only a row that starts a line gets a number; wrapped continuations get a blank gutter.
    out += numberCell(row.start == 0 ? row.line + 1 : 0);
    out += prompt;
    const style::Style& rowStyle = ri == cursorRow ? st.cursorLine : st.text;
    std::string before, after, under;
    int used = 0;
    // Rows without a visible cursor start as placed, so all their cells go into before.
    bool cursorPlaced = !(cursorVisible && ri == cursorRow);
    for (int k = row.start; k < row.end; ++k) {
      const Cell& c = cells[static_cast<std::size_t>(k)];
      // Cells that would overflow the width are not drawn, so a hanging space takes no room.
      if (used + c.width > w) break;
      // The first cell at or beyond the cursor's x goes under the cursor; the cells after it go
      // into after.
      if (!cursorPlaced && used >= cursorX) {
        under = c.text;
        cursorPlaced = true;
      } else if (cursorPlaced && !under.empty()) {
        after += c.text;
      } else {
        before += c.text;
      }
      used += c.width;
    }
    out += rowStyle.render(before);
    if (!cursorPlaced) {
      // The cursor sits after the last character of the row.
      if (used < w) {
        out += st.cursor.render(" ");
        used += 1;
      }
    } else if (!under.empty()) {
      out += st.cursor.render(under);
    }
    out += rowStyle.render(after);
    out += fill(rowStyle, w - used);
  }
  return out;
}

}  // namespace tui::widgets
