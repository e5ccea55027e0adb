#pragma once
// How rendered Markdown looks: every piece of text carries a key (flags plus a kind) and
// the theme turns a key into a terminal style.
#include "style/palette.h"
#include "style/style.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace markdown {

namespace mark {
// Inline flags; they combine.
constexpr std::uint32_t bold = 1u << 0;
constexpr std::uint32_t italic = 1u << 1;
constexpr std::uint32_t strike = 1u << 2;
constexpr std::uint32_t code = 1u << 3;   // inline code
constexpr std::uint32_t link = 1u << 4;   // link text
constexpr std::uint32_t url = 1u << 5;    // a link's or image's address
constexpr std::uint32_t html = 1u << 6;   // raw HTML shown as text
constexpr std::uint32_t quote = 1u << 7;  // text inside a block quote
constexpr std::uint32_t image = 1u << 8;  // an image's alt text
// Heading level 1..6 in three bits.
constexpr std::uint32_t headingShift = 9;
constexpr std::uint32_t headingMask = 7u << headingShift;
constexpr std::uint32_t heading(int level) { return static_cast<std::uint32_t>(level & 7) << headingShift; }

// Pieces drawn by the renderer itself, one kind each (not combined with the flags above).
constexpr std::uint32_t kindShift = 12;
enum class Kind : std::uint32_t {
  none = 0,
  bullet,       // list bullets and numbers
  taskDone,     // "[x]"
  taskOpen,     // "[ ]"
  quoteBar,     // the bar left of a block quote
  rule,         // horizontal rules and heading underlines of level 2
  headingRule,  // the underline of a level-1 heading
  tableBorder,
  codeText,  // code blocks: plain text, on the code background
  codeKeyword,
  codeString,
  codeComment,
  codeNumber,
  codeLabel,   // the language name above a code block
  codeMarker,  // the mark at the start of a continued long line
};
constexpr std::uint32_t kind(Kind k) { return static_cast<std::uint32_t>(k) << kindShift; }
constexpr Kind kindOf(std::uint32_t key) { return static_cast<Kind>((key >> kindShift) & 0x1F); }
}  // namespace mark

// The built-in style, in the palette's variant for the terminal's background.
struct Theme {
  style::Background background = style::Background::dark;
  style::Style styleFor(std::uint32_t key) const;
};

// Styles for one rendering: the escape sequence of each key is worked out once.
class StyleCache {
 public:
  explicit StyleCache(const Theme& theme) : theme_(theme) {}
  // Appends `text` drawn in the style of `key` (the text holds no line feed).
  void append(std::string& out, std::uint32_t key, std::string_view text);
  // The same for text that `write(out)` appends (nothing at all when it appends nothing).
  template <typename Write>
  void appendWith(std::string& out, std::uint32_t key, Write write) {
    if (key == 0) {
      write(out);
      return;
    }
    const std::string& sgr = on(key);
    if (sgr.empty()) {
      write(out);
      return;
    }
    const std::size_t start = out.size();
    out += sgr;
    const std::size_t body = out.size();
    write(out);
    if (out.size() == body) {
      out.resize(start);
      return;
    }
    out += "\x1b[0m";
  }
  // True when text of `key` is written without escape sequences around it.
  bool plain(std::uint32_t key) { return key == 0 || on(key).empty(); }

 private:
  const std::string& on(std::uint32_t key);
  const Theme& theme_;
  std::unordered_map<std::uint32_t, std::string> on_;
};

}  // namespace markdown
