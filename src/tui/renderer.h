#pragma once
// Paints views onto a full-window terminal screen, writing only the lines that changed.
#include "base/error.h"
#include "term/tty.h"
#include "term/writer.h"

#include <string>
#include <string_view>
#include <vector>

namespace tui {

// Draws each frame with absolute cursor moves from the top-left corner, so it owns the
// whole window. A view taller than the window shows its last `height` lines; lines wider
// than the window are cut (never wrapped). Lines that did not change are not written; what
// is left of a shorter line or of a shorter view is erased. Only text, SGR styles and OSC 8
// links reach the terminal: other escape sequences and control characters in a view are
// dropped and tabs become spaces. UI thread only.
class Renderer {
 public:
  explicit Renderer(term::Writer& out, term::Size size = {80, 24});

  // A new window size; the next frame repaints every line.
  void setSize(term::Size size);
  term::Size size() const { return size_; }
  // Wraps each frame in synchronized-output marks (only once the terminal confirmed them).
  void setSynchronized(bool on) { sync_ = on; }
  bool synchronized() const { return sync_; }
  // The next frame repaints every line.
  void repaint() { full_ = true; }

  // Writes what changed since the last frame. Nothing is written when nothing changed.
  base::Status render(std::string_view view);

  // The view's lines now on the screen, as the view gave them.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  term::Writer& out_;
  term::Size size_;
  bool sync_ = false;
  bool full_ = true;
  std::vector<std::string> lines_;
  std::string frame_;  // reused output buffer
};

}  // namespace tui
