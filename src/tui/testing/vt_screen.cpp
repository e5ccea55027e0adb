/*
 * Emulates enough of a terminal for tests: each write is added to a record, then parsed into
 * cursor moves, erases, mode switches and printed clusters on a grid that holds one string per
 * cell. write holds the mutex while apply and its helpers csi, print, lineFeed and eraseCells run,
 * and those helpers do not take it themselves. Readers take the same mutex, and waitFor re-checks
 * its predicate whenever write notifies. An escape sequence cut off at the end of one write is
 * kept and placed in front of the next.
 */
#include "tui/testing/vt_screen.h"

#include "style/width.h"

#include <algorithm>
#include <charconv>

namespace tui::testing {
namespace {

// Splits on ';' into integers. from_chars leaves v untouched on failure, so an empty or
// non-numeric field reads as 0. Because the loop runs while start equals the size, "" gives {0}
// and "5;5" gives {5,5}.
std::vector<int> params(std::string_view p) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(';', start);
    if (end == std::string_view::npos) end = p.size();
    int v = 0;
    std::from_chars(p.data() + start, p.data() + end, v);
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

}  // namespace

VtScreen::VtScreen(int width, int height)
    : width_(width),
      height_(height),
      cells_(static_cast<std::size_t>(height), std::vector<std::string>(static_cast<std::size_t>(width), " ")),
      prints_(static_cast<std::size_t>(height), 0) {}

base::Status VtScreen::write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    written_.append(bytes);
    ++writes_;
    std::string data = pending_ + std::string(bytes);
    pending_.clear();
    apply(data);
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
  return {};
}

void VtScreen::resize(int width, int height) {
  std::lock_guard lock(mu_);
  cells_.resize(static_cast<std::size_t>(height), std::vector<std::string>(static_cast<std::size_t>(width), " "));
  for (auto& r : cells_) r.resize(static_cast<std::size_t>(width), " ");
  prints_.resize(static_cast<std::size_t>(height), 0);
  width_ = width;
  height_ = height;
  row_ = std::min(row_, height - 1);
  col_ = std::min(col_, width - 1);
  pendingWrap_ = false;
}

void VtScreen::apply(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\x1b') {
      std::size_t len = style::escapeLength(s, i);
      std::string_view seq = s.substr(i, len);
      // An unfinished sequence at the end waits for the next write.
      bool complete = true;
      // A CSI sequence is complete only once it has a final byte in 0x40 to 0x7E, and an OSC
      // sequence only once it ends in BEL or ESC \; any other escape of two or more bytes counts
      // as complete.
      if (seq.size() < 2)
        complete = false;
      else if (seq[1] == '[')
        complete = seq.size() > 2 && seq.back() >= 0x40 && seq.back() <= 0x7E;
      else if (seq[1] == ']')
        complete = seq.back() == '\a' || (seq.size() >= 2 && seq.substr(seq.size() - 2) == "\x1b\\");
      // Only a sequence that reaches the end of the data waits for more; an incomplete one in the
      // middle is skipped like any other.
      if (!complete && i + len >= s.size()) {
        pending_ = std::string(seq);
        return;
      }
      // Only CSI sequences have an effect; OSC and other escapes are consumed and ignored, as
      // colours are. The body leaves out "ESC[" and the final byte, so "\x1b[?1049l" gives priv
      // '?', body "1049" and final 'l'.
      if (seq.size() > 2 && seq[1] == '[') {
        std::string_view body = seq.substr(2, seq.size() - 3);
        char priv = 0;
        if (!body.empty() && (body[0] == '?' || body[0] == '>' || body[0] == '<')) {
          priv = body[0];
          body.remove_prefix(1);
        }
        csi(priv, body, seq.back());
      }
      i += len;
      continue;
    }
    if (c == '\r') {
      col_ = 0;
      pendingWrap_ = false;
      ++i;
      continue;
    }
    if (c == '\n') {
      lineFeed();
      ++i;
      continue;
    }
    if (c == '\b') {
      if (col_ > 0) --col_;
      pendingWrap_ = false;
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      ++i;
      continue;
    }
    // Text up to the next control character.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && s[j] != 0x7F) ++j;
    style::SegmentIterator it(s.substr(i, j - i));
    style::Segment seg;
    while (it.next(seg)) print(seg.text, seg.width);
    // DEL ends a text run at once, so j equals i; stepping one byte drops it and keeps the loop
    // from stalling.
    i = j == i ? i + 1 : j;
  }
}

// Keeps the column. At the bottom row it scrolls by dropping the top row and adding a blank one.
void VtScreen::lineFeed() {
  pendingWrap_ = false;
  if (row_ + 1 < height_) {
    ++row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(width_), " ");
}

void VtScreen::print(std::string_view cluster, int width) {
  // A zero-width cluster in column 0 has no cell before it and is dropped.
  if (width <= 0) {
    // A zero-width cluster joins the cell before it.
    if (col_ > 0) cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_ - 1)] += cluster;
    return;
  }
  // When the cursor waits to wrap or the cluster does not fit, auto wrap moves to the start of the
  // next line; without it, the cluster overwrites the last columns.
  if (pendingWrap_ || col_ + width > width_) {
    if (autoWrap_) {
      col_ = 0;
      lineFeed();
    } else {
      col_ = std::max(0, width_ - width);
    }
    pendingWrap_ = false;
  }
  auto& r = cells_[static_cast<std::size_t>(row_)];
  r[static_cast<std::size_t>(col_)] = std::string(cluster);
  if (width == 2 && col_ + 1 < width_) r[static_cast<std::size_t>(col_ + 1)] = "";
  ++prints_[static_cast<std::size_t>(row_)];
  col_ += width;
  // As in a real terminal, filling the last column leaves the cursor there with a wrap pending
  // instead of moving to the next line. For example, a two-column cluster printed at column 18 of
  // 20 sets col_ to 19 and the wrap flag.
  if (col_ >= width_) {
    col_ = width_ - 1;
    pendingWrap_ = true;
  }
}

// Blanks the half-open range [from, to), clamped to the row.
void VtScreen::eraseCells(int row, int from, int to) {
  auto& r = cells_[static_cast<std::size_t>(row)];
  for (int c = std::max(0, from); c < std::min(to, width_); ++c) r[static_cast<std::size_t>(c)] = " ";
}

void VtScreen::csi(char priv, std::string_view body, char final) {
  std::vector<int> p = params(body);
  // Parameters are 1-based, and a missing or zero one takes the default.
  auto arg = [&](std::size_t k, int dflt) { return k < p.size() && p[k] > 0 ? p[k] : dflt; };
  if (priv == '?' && (final == 'h' || final == 'l')) {
    const bool on = final == 'h';
    for (int mode : p) {
      if (mode == 1049) {
        alt_ = on;
        // Switching the alternate screen either way blanks the whole grid.
        for (int r = 0; r < height_; ++r) eraseCells(r, 0, width_);
      }
      if (mode == 25) cursorVisible_ = on;
      if (mode == 7) autoWrap_ = on;
    }
    return;
  }
  if (priv != 0) return;
  // Any cursor or erase sequence cancels a pending wrap; SGR leaves it as it was.
  pendingWrap_ = final == 'm' ? pendingWrap_ : false;
  switch (final) {
    case 'H':
    case 'f':
      // For example, "\x1b[5;5H" puts the cursor on row 4, column 4 (0-based), and out-of-range
      // values are clamped to the screen.
      row_ = std::clamp(arg(0, 1) - 1, 0, height_ - 1);
      col_ = std::clamp(arg(1, 1) - 1, 0, width_ - 1);
      break;
    case 'A': row_ = std::max(0, row_ - arg(0, 1)); break;
    case 'B': row_ = std::min(height_ - 1, row_ + arg(0, 1)); break;
    case 'C': col_ = std::min(width_ - 1, col_ + arg(0, 1)); break;
    case 'D': col_ = std::max(0, col_ - arg(0, 1)); break;
    case 'K': {
      int mode = p.empty() ? 0 : p[0];
      if (mode == 0) eraseCells(row_, col_, width_);
      // Modes 0 and 1 both include the cursor's own cell.
      if (mode == 1) eraseCells(row_, 0, col_ + 1);
      if (mode == 2) eraseCells(row_, 0, width_);
      break;
    }
    case 'J': {
      int mode = p.empty() ? 0 : p[0];
      if (mode == 0) {
        eraseCells(row_, col_, width_);
        for (int r = row_ + 1; r < height_; ++r) eraseCells(r, 0, width_);
      } else if (mode == 2 || mode == 3) {
        for (int r = 0; r < height_; ++r) eraseCells(r, 0, width_);
      }
      break;
    }
    default: break;
  }
}

// Callers must hold mu_.
std::string VtScreen::rowText(int index) const {
  std::string out;
  for (const std::string& c : cells_[static_cast<std::size_t>(index)]) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VtScreen::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (int r = 0; r < height_; ++r) {
    if (r) out.push_back('\n');
    out += rowText(r);
  }
  return out;
}

std::string VtScreen::row(int index) const {
  std::lock_guard lock(mu_);
  return rowText(index);
}

std::string VtScreen::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

int VtScreen::rowPrints(int index) const {
  std::lock_guard lock(mu_);
  return prints_[static_cast<std::size_t>(index)];
}

void VtScreen::clearRecord() {
  std::lock_guard lock(mu_);
  written_.clear();
  std::fill(prints_.begin(), prints_.end(), 0);
  writes_ = 0;
}

bool VtScreen::altScreen() const {
  std::lock_guard lock(mu_);
  return alt_;
}

bool VtScreen::cursorVisible() const {
  std::lock_guard lock(mu_);
  return cursorVisible_;
}

int VtScreen::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool VtScreen::waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Builds the text inline instead of calling text(), which would lock mu_ again while wait_for
  // holds it.
  return changed_.wait_for(lock, timeout, [&] {
    std::string out;
    for (int r = 0; r < height_; ++r) {
      if (r) out.push_back('\n');
      out += rowText(r);
    }
    return pred(out);
  });
}

}  // namespace tui::testing
