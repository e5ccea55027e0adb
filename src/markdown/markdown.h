#pragma once
// Markdown (with tables, strikethrough, autolinks and task lists) rendered as styled
// terminal text, word-wrapped to a width.
#include "base/error.h"

#include <string>
#include <string_view>

namespace markdown {

class Renderer {
 public:
  int width() const { return width_; }

  // The rendered text: one line per row, each ending with a line feed; no row is wider
  // than the width in cells, except where a single character is wider than the width.
  // Any input is accepted; no text of it is dropped. Fails only when the parser cannot run
  // (out of memory).
  base::Result<std::string> render(std::string_view markdown) const;

 private:
  friend base::Result<Renderer> markdownRenderer(int width, std::string_view styleName);
  Renderer(int width, bool light) : width_(width), light_(light) {}
  int width_;
  bool light_;
};

// A renderer that wraps at `width` cells with the named built-in style: "dark" (for dark
// terminal backgrounds) or "light" (the same with darker colours, for light ones). Fails
// for a width below 1 or an unknown style.
base::Result<Renderer> markdownRenderer(int width, std::string_view styleName = "dark");

}  // namespace markdown
