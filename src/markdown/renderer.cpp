/*
 * Renders Markdown as styled, word-wrapped terminal rows. The text is parsed with cmark-gfm, with
 * the table, strikethrough, autolink and tasklist extensions attached, and the tree is walked by
 * Writer. Writer turns each block into Lines that carry their drawn width. Containers lay their
 * children out at a reduced width and then prefix each line, adding the prefix width rather than
 * measuring again. Inline nodes become Spans whose style key gathers marks by OR while descending,
 * and inline_layout wraps them. Depth counters switch quotes, lists and inline markup to flat text
 * past kMaxNesting, and render joins the rows with line feeds.
 */
#include "markdown/markdown.h"

#include "markdown/highlight.h"
#include "markdown/inline_layout.h"
#include "markdown/printable.h"
#include "markdown/theme.h"
#include "style/width.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace markdown {
namespace {

using Lines = std::vector<Line>;

// Bullet shape by list depth. Lists nested deeper than three levels reuse the last shape.
constexpr std::string_view kBullets[] = {"•", "◦", "▪"};
constexpr std::string_view kQuoteBar = "│";
// Drawn at the start of a code row that continues the line of the row above.
constexpr std::string_view kContinued = "↪ ";
// Quotes and lists nested deeper than this, and inline markup nested deeper than this, are
// shown as plain text, so that hostile input cannot make the renderer recurse without end.
constexpr int kMaxNesting = 32;
// Table cells break no word shorter than this.
constexpr int kReadableWord = 10;

// Containers (quotes, list items) indent their contents; below this many columns of room
// the indentation is given up rather than squeezing the text further.
int minContentWidth(int width) { return std::min(width, 8); }

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Extension node types such as tables and strikethrough have no core enum value, so they are
// recognised by their type name.
bool typeIs(cmark_node* node, const char* name) { return std::strcmp(cmark_node_get_type_string(node), name) == 0; }

// A node with no literal gives an empty view instead of a null pointer, so callers can test
// empty().
std::string_view literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? std::string_view(s) : std::string_view();
}

std::string_view url(cmark_node* node) {
  const char* s = cmark_node_get_url(node);
  return s ? std::string_view(s) : std::string_view();
}

// The link text as plain characters, to compare with the address.
void plainText(cmark_node* node, std::string& out) {
  // Any other child, such as emphasis, is descended into, so nested markup still contributes its
  // characters.
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE: out += literal(c); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += ' '; break;
      default: plainText(c, out);
    }
  }
}

// An autolink's text is its address without the scheme. The size test makes scheme plus text
// exactly the address, so the address is not shown a second time in parentheses.
bool sameAddress(std::string_view text, std::string_view address) {
  if (text == address) return true;
  for (std::string_view scheme : {"mailto:", "http://", "https://"})
    if (address.size() == scheme.size() + text.size() && address.starts_with(scheme) && address.ends_with(text))
      return true;
  return false;
}

// A row of styled pieces and its width as drawn: text between escape sequences is
// measured as one run, since clusters can form across pieces but not across escapes.
class DrawnRow {
 public:
  DrawnRow(StyleCache& styles, std::size_t capacity) : styles_(styles) { text.reserve(capacity); }

  // Plain pieces join the open run unmeasured, since a cluster can form across them. A styled
  // piece first closes the run, is measured alone because escapes surround it, and then starts a
  // new run after its own escape text.
  void add(std::uint32_t key, std::string_view piece) {
    if (piece.empty()) return;
    if (styles_.plain(key)) {
      text += piece;
      return;
    }
    closeRun();
    styles_.append(text, key, piece);
    width_ += textWidth(piece);
    runStart_ = text.size();
  }

  // Closes the pending run, so it has to be called after the last add to count trailing plain
  // text. Calling it again adds nothing, because the run start has moved to the end.
  int width() {
    closeRun();
    return width_;
  }

  std::string text;

 private:
  void closeRun() {
    width_ += textWidth(std::string_view(text).substr(runStart_));
    runStart_ = text.size();
  }

  StyleCache& styles_;
  int width_ = 0;
  std::size_t runStart_ = 0;
};

// Turns block nodes into Lines whose width is their drawn width in cells. A Line with no text and
// width 0 is a blank separator, which quotes and lists leave without a prefix.
class Writer {
 public:
  Writer(StyleCache& styles, cmark_syntax_extension* tasklist) : styles_(styles), tasklist_(tasklist) {}

  // The children of `parent` as blocks, separated by an empty line unless `tight`.
  Lines blocks(cmark_node* parent, int width, std::uint32_t inherited, bool tight) {
    Lines out;
    for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child)) {
      Lines lines = block(child, width, inherited, tight);
      if (lines.empty()) continue;
      // Blocks that yield no lines add no separator, so empty nodes never create double blank
      // lines.
      if (!out.empty() && !tight) out.push_back(Line{});
      for (Line& l : lines) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  Lines block(cmark_node* node, int width, std::uint32_t inherited, bool tight) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH: return paragraph(node, width, inherited);
      case CMARK_NODE_HEADING: return heading(node, width, inherited);
      case CMARK_NODE_CODE_BLOCK: return codeBlock(node, width);
      case CMARK_NODE_HTML_BLOCK: return htmlBlock(node, width, inherited);
      // A rule is one box-drawing character per cell, as wide as the room.
      case CMARK_NODE_THEMATIC_BREAK: return {pieceLine(mark::kind(mark::Kind::rule), repeat("─", width), width)};
      case CMARK_NODE_BLOCK_QUOTE: return blockQuote(node, width, inherited);
      case CMARK_NODE_LIST: return list(node, width, inherited);
      default: break;
    }
    // Checked by name before the fallback, because a table has children and would otherwise be
    // shown as plain blocks.
    if (typeIs(node, "table")) return table(node, width, inherited);
    // An unknown container shows its children as blocks.
    if (cmark_node_first_child(node)) return blocks(node, width, inherited, tight);
    // Anything else that carries text is shown as a paragraph of that text.
    const std::string_view text = literal(node);
    if (text.empty()) return {};
    return layoutSpans(textSpans(text, inherited), width, styles_);
  }

  // The width is taken from the caller, not measured. Callers pass the number of one-cell rule
  // characters they repeated.
  Line pieceLine(std::uint32_t key, std::string_view text, int width) {
    Line l;
    styles_.append(l.text, key, text);
    l.width = width;
    return l;
  }

  std::string styled(std::uint32_t key, std::string_view text) {
    std::string out;
    styles_.append(out, key, text);
    return out;
  }

  // Text with line feeds, as spans with hard breaks.
  static std::vector<Span> textSpans(std::string_view text, std::uint32_t key) {
    std::vector<Span> spans;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', start);
      spans.push_back(Span{printableText(text.substr(start, nl == std::string_view::npos ? nl : nl - start)), key});
      if (nl == std::string_view::npos) break;
      spans.push_back(Span{{}, hardBreak});
      start = nl + 1;
    }
    return spans;
  }

  void inlines(cmark_node* parent, std::uint32_t key, std::vector<Span>& out) {
    // Nest counts this level for the rest of the call. Past kMaxNesting, everything below is
    // flattened by iteration instead of recursion.
    Nest nest(inlineNesting_);
    if (inlineNesting_ > kMaxNesting) {
      for (Span& s : flatSpans(parent, key)) out.push_back(std::move(s));
      return;
    }
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT: out.push_back(Span{printableText(literal(c)), key}); break;
        case CMARK_NODE_SOFTBREAK: out.push_back(Span{" ", key}); break;
        case CMARK_NODE_LINEBREAK: out.push_back(Span{{}, hardBreak}); break;
        case CMARK_NODE_CODE: out.push_back(Span{printableText(literal(c)), key | mark::code}); break;
        case CMARK_NODE_HTML_INLINE: out.push_back(Span{printableText(literal(c)), key | mark::html}); break;
        // Keys are ORed, so bold inside italic carries both marks.
        case CMARK_NODE_EMPH: inlines(c, key | mark::italic, out); break;
        case CMARK_NODE_STRONG: inlines(c, key | mark::bold, out); break;
        case CMARK_NODE_LINK: {
          inlines(c, key | mark::link, out);
          std::string text;
          plainText(c, text);
          const std::string_view address = url(c);
          // The address is added in parentheses only when it differs from the visible text.
          if (!address.empty() && !sameAddress(text, address))
            out.push_back(Span{" (" + printableText(address) + ")", key | mark::url});
          break;
        }
        case CMARK_NODE_IMAGE: {
          const std::size_t before = out.size();
          out.push_back(Span{"[image: ", key | mark::image});
          inlines(c, key | mark::image, out);
          // When the alt text added no spans, only the prefix was pushed, so it becomes "[image"
          // and reads "[image]".
          if (out.size() == before + 1) out.back().text = "[image";
          out.push_back(Span{"]", key | mark::image});
          const std::string_view address = url(c);
          if (!address.empty()) out.push_back(Span{" (" + printableText(address) + ")", key | mark::url});
          break;
        }
        default:
          // Strikethrough is an extension type. Other unknown inline nodes show their children, or
          // else their literal text.
          if (typeIs(c, "strikethrough")) {
            inlines(c, key | mark::strike, out);
          } else if (cmark_node_first_child(c)) {
            inlines(c, key, out);
          } else if (!literal(c).empty()) {
            out.push_back(Span{printableText(literal(c)), key});
          }
      }
    }
  }

  Lines paragraph(cmark_node* node, int width, std::uint32_t inherited) {
    std::vector<Span> spans;
    inlines(node, inherited, spans);
    return layoutSpans(spans, width, styles_);
  }

  Lines heading(cmark_node* node, int width, std::uint32_t inherited) {
    // The level is clamped to 1 through 6 before it picks a style. Levels 1 and 2 get an underline
    // as wide as their widest line, capped at the width because a single wide cluster can overrun
    // it.
    const int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
    std::vector<Span> spans;
    inlines(node, inherited | mark::heading(level), spans);
    Lines lines = layoutSpans(spans, width, styles_);
    if (level <= 2 && !lines.empty()) {
      int widest = 0;
      for (const Line& l : lines) widest = std::max(widest, l.width);
      widest = std::min(widest, width);
      const auto kind = level == 1 ? mark::Kind::headingRule : mark::Kind::rule;
      lines.push_back(pieceLine(mark::kind(kind), repeat(level == 1 ? "━" : "─", widest), widest));
    }
    return lines;
  }

  Lines htmlBlock(cmark_node* node, int width, std::uint32_t inherited) {
    // Raw HTML is shown as text in its own style, keeping its line breaks.
    return layoutSpans(textSpans(literal(node), inherited | mark::html), width, styles_);
  }

  // Code keeps its lines: a line too long for the width continues on the next row behind
  // a marker. The block sits on a background one column wider on each side.
  Lines codeBlock(cmark_node* node, int width) {
    const char* infoRaw = cmark_node_get_fence_info(node);
    // A null fence info means an indented block, and is treated as an empty string.
    std::string_view info = infoRaw ? infoRaw : "";
    const std::size_t infoStart = info.find_first_not_of(" \t");
    info = infoStart == std::string_view::npos ? std::string_view() : info.substr(infoStart);
    // Marks that start a row or follow a control character get a base of their own: in
    // front of them is the padding, and without colours nothing would keep them apart.
    const std::string language = baseJoiningMarks(printableText(info.substr(0, info.find_first_of(" \t{"))));
    Highlighter highlighter(findLanguage(language));

    std::vector<std::string> rows;
    std::string_view text = literal(node);
    // A single final line feed ends the block, and without removing it there would be an extra
    // empty row.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', start);
      std::string row;
      // Tabs are expanded before printableText runs, so every row is measured with spaces only.
      appendTabsExpanded(row, text.substr(start, nl == std::string_view::npos ? nl : nl - start));
      rows.push_back(baseJoiningMarks(printableText(row)));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }

    // Padding of one column on each side, dropped below width 4.
    const int pad = width >= 4 ? 1 : 0;
    int content = textWidth(language);
    for (const std::string& r : rows) content = std::max(content, textWidth(r));
    // For example, width 40 with a longest row of 12 cells gives inner 12, and each row is drawn
    // 14 wide. Rows wider than the room are clamped to width minus padding, and inner is at least
    // 1.
    const int inner = std::max(std::min(content, width - 2 * pad), 1);
    const std::uint32_t codeKey = mark::kind(mark::Kind::codeText);
    const std::string padText(static_cast<std::size_t>(pad), ' ');

    Lines out;
    // Fills to inner and adds the right padding. The recorded width uses max(used, inner) so that
    // a row overrun by one wide cluster is counted as drawn.
    auto finishRow = [&](std::string& row, int used) {
      const int fill = std::max(inner - used, 0);
      styles_.append(row, codeKey, std::string(static_cast<std::size_t>(fill), ' ') + padText);
      out.push_back(Line{std::move(row), pad + std::max(used, inner) + pad});
    };
    if (!language.empty()) {
      std::string row = styled(codeKey, padText);
      // The label is cut to inner cells so that it never widens the block.
      const std::string label(style::truncate(language, inner));
      styles_.append(row, mark::kind(mark::Kind::codeLabel), label);
      finishRow(row, textWidth(label));
    }
    // The marker is only used when inner exceeds 4, so continuation rows keep room for text.
    const bool marker = inner > 4;
    const int markerWidth = marker ? textWidth(kContinued) : 0;
    for (const std::string& r : rows) {
      const std::vector<CodeToken> tokens = highlighter.line(r);
      // Printable ASCII is as wide as it is long: the rest of a long row is not
      // measured again for each of its parts.
      const bool ascii = std::ranges::all_of(r, [](char c) { return c >= 0x20 && c < 0x7F; });
      // Rows of this line as byte ranges: a line too long for one row breaks after a
      // space in the second half of the row when there is one, else at the width.
      std::vector<std::pair<std::size_t, std::size_t>> parts;
      std::size_t pos = 0;
      for (;;) {
        // Continuation rows lose the marker's width.
        const int room = parts.empty() ? inner : inner - markerWidth;
        const std::string_view rest = std::string_view(r).substr(pos);
        if ((ascii ? static_cast<int>(rest.size()) : textWidth(rest)) <= room) {
          parts.emplace_back(pos, r.size());
          break;
        }
        // splitAtWidth always takes at least one cluster, so every pass moves pos forward even
        // when room is tiny.
        std::size_t cut = splitAtWidth(rest, std::max(room, 1));
        // Not after a space that a following mark joins: that would split the cluster.
        const std::size_t space = rest.substr(0, cut).find_last_of(' ');
        // For example, with cut 20 and the last space at byte 14, 15 exceeds 10 and the part ends
        // after the space. A space at byte 5 gives 6, which is too early, so the cut stays at 20.
        if (space != std::string_view::npos && space + 1 > cut / 2 && space + 1 < cut &&
            !startsWithJoiner(rest.substr(space + 1)))
          cut = space + 1;
        parts.emplace_back(pos, pos + cut);
        pos += cut;
      }
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto [from, to] = parts[k];
        // Measured as drawn: without colours neighbouring tokens (a quote and a
        // variation selector) can form one cluster wider than the two apart. Text
        // between escape sequences is measured as one run.
        DrawnRow row(styles_, to - from + 16 * tokens.size() + 64);
        row.add(codeKey, padText);
        if (k > 0 && marker) row.add(mark::kind(mark::Kind::codeMarker), kContinued);
        std::size_t offset = 0;
        for (const CodeToken& token : tokens) {
          // Token texts are taken to follow each other through r, so running offsets locate them.
          // Each token is clipped to this part's byte range.
          const std::size_t begin = offset, end = offset + token.text.size();
          offset = end;
          if (end <= from || begin >= to) continue;
          const std::size_t a = std::max(begin, from), b = std::min(end, to);
          row.add(mark::kind(token.kind), std::string_view(r).substr(a, b - a));
        }
        // The width excludes the left padding but includes the continuation marker.
        const int used = row.width() - pad;
        finishRow(row.text, used);
      }
    }
    return out;
  }

  // Everything below `node` as one run of text, one line per block (no recursion).
  std::vector<Span> flatSpans(cmark_node* node, std::uint32_t key) {
    std::vector<Span> spans;
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> it(cmark_iter_new(node), cmark_iter_free);
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it.get());
      const bool block = (cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
      if (ev == CMARK_EVENT_EXIT) {
        if (block && n != node && !spans.empty() && !(spans.back().key & hardBreak))
          spans.push_back(Span{{}, hardBreak});
        continue;
      }
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_SOFTBREAK: spans.push_back(Span{" ", key}); break;
        case CMARK_NODE_LINEBREAK: spans.push_back(Span{{}, hardBreak}); break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
          if (!url(n).empty()) spans.push_back(Span{" " + printableText(url(n)) + " ", key});
          break;
        default:
          if (!literal(n).empty()) {
            for (Span& s : textSpans(literal(n), key)) spans.push_back(std::move(s));
          }
      }
    }
    return spans;
  }

  // Counts one level of container nesting for as long as it lives.
  struct Nest {
    // The counter is decremented on every return path, so early returns leave depth counts right.
    explicit Nest(int& n) : n_(n) { ++n_; }
    ~Nest() { --n_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    int& n_;
  };

  Lines blockQuote(cmark_node* node, int width, std::uint32_t inherited) {
    // Beyond kMaxNesting, the quote's contents are drawn as flat text with the quote style.
    Nest nest(nesting_);
    if (nesting_ > kMaxNesting) return layoutSpans(flatSpans(node, inherited | mark::quote), width, styles_);
    const int bar = textWidth(kQuoteBar) + 1;
    // For example, width 9 leaves 7 columns after the 2-column bar, which is less than min(9, 8),
    // so the bar is dropped. Width 10 leaves 8 and keeps the bar.
    if (width - bar < minContentWidth(width)) return blocks(node, width, inherited | mark::quote, false);
    Lines inner = blocks(node, width - bar, inherited | mark::quote, false);
    const std::string barText = styled(mark::kind(mark::Kind::quoteBar), kQuoteBar);
    for (Line& l : inner) {
      // Blank separator lines get the bar alone, without a trailing space.
      if (l.width == 0 && l.text.empty()) {
        l.text = barText;
        l.width = bar - 1;
      } else {
        l.text.insert(0, " ");
        l.text.insert(0, barText);
        l.width += bar;
      }
    }
    return inner;
  }

  Lines list(cmark_node* node, int width, std::uint32_t inherited) {
    Nest nest(nesting_);
    if (nesting_ > kMaxNesting) return layoutSpans(flatSpans(node, inherited), width, styles_);
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(node) != 0;
    const char delimiter = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ')' : '.';
    long long number = cmark_node_get_list_start(node);
    int items = 0;
    for (cmark_node* i = cmark_node_first_child(node); i; i = cmark_node_next(i)) ++items;
    // Numbers right-align to the widest one: starting at 9 with 3 items, the last is "11.", 3
    // bytes, so "9." gets one leading space.
    const int numberWidth = ordered ? static_cast<int>(fmt::format("{}{}", number + items - 1, delimiter).size()) : 0;
    // Depth is read before it is incremented, so a top-level list uses the first shape.
    const std::string_view bullet = kBullets[std::min<std::size_t>(depth_, std::size(kBullets) - 1)];

    ++depth_;
    Lines out;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item), ++number) {
      std::vector<Span> markerSpans;
      // Task items are the list items that the tasklist extension claimed.
      const bool task = tasklist_ && cmark_node_get_syntax_extension(item) == tasklist_;
      if (ordered) {
        const std::string n = fmt::format("{}{}", number, delimiter);
        if (n.size() < static_cast<std::size_t>(numberWidth))
          markerSpans.push_back(Span{std::string(static_cast<std::size_t>(numberWidth) - n.size(), ' '), 0});
        markerSpans.push_back(Span{n, mark::kind(mark::Kind::bullet)});
      }
      if (task) {
        const bool done = cmark_gfm_extensions_get_tasklist_item_checked(item);
        // An ordered task reads as its number, a space, then the box.
        if (ordered) markerSpans.push_back(Span{" ", 0});
        markerSpans.push_back(
            Span{done ? "[x]" : "[ ]", mark::kind(done ? mark::Kind::taskDone : mark::Kind::taskOpen)});
      } else if (!ordered) {
        markerSpans.push_back(Span{std::string(bullet), mark::kind(mark::Kind::bullet)});
      }
      std::string marker;
      int markerWidth = 0;
      for (const Span& s : markerSpans) {
        styles_.append(marker, s.key, s.text);
        markerWidth += textWidth(s.text);
      }

      if (!tight && !out.empty()) out.push_back(Line{});
      const int indent = markerWidth + 1;
      // When indenting would leave less than the minimum content width, the marker goes on its own
      // row, or is wrapped if it is wider than the width. The content follows without indentation.
      if (width - indent < minContentWidth(width)) {
        // No room to indent: the marker gets a row of its own.
        if (markerWidth <= width) {
          out.push_back(Line{marker, markerWidth});
        } else {
          for (Line& l : layoutSpans(markerSpans, width, styles_)) out.push_back(std::move(l));
        }
        for (Line& l : blocks(item, width, inherited, tight)) out.push_back(std::move(l));
        continue;
      }
      Lines content = blocks(item, width - indent, inherited, tight);
      // An item with no content still shows its marker.
      if (content.empty()) {
        out.push_back(Line{marker, markerWidth});
        continue;
      }
      const std::string space(static_cast<std::size_t>(indent), ' ');
      for (std::size_t k = 0; k < content.size(); ++k) {
        Line& l = content[k];
        if (k == 0) {
          l.text.insert(0, " ");
          l.text.insert(0, marker);
          l.width += indent;
        } else if (!(l.width == 0 && l.text.empty())) {
          l.text.insert(0, space);
          l.width += indent;
        }
        out.push_back(std::move(l));
      }
    }
    --depth_;
    return out;
  }

  // A cell's spans are measured once, when the table is read, so fitting and drawing reuse the
  // extent.
  struct Cell {
    std::vector<Span> spans;
    Extent extent;
  };

  // A table's cells, every row padded to the same number of columns.
  struct TableCells {
    std::vector<std::vector<Cell>> rows;
    std::vector<bool> header;
    std::size_t columns = 0;
  };

  TableCells tableCells(cmark_node* node, std::uint32_t inherited) {
    TableCells t;
    // The column count starts from the declared count and grows to the longest row. Shorter rows
    // are then padded with empty cells, and header cells are bold.
    t.columns = cmark_gfm_extensions_get_table_columns(node);
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      const bool isHeader = cmark_gfm_extensions_get_table_row_is_header(row) != 0;
      std::vector<Cell> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        Cell c;
        inlines(cell, inherited | (isHeader ? mark::bold : 0), c.spans);
        c.extent = measureSpans(c.spans, styles_);
        cells.push_back(std::move(c));
      }
      t.columns = std::max(t.columns, cells.size());
      t.rows.push_back(std::move(cells));
      t.header.push_back(isHeader);
    }
    for (auto& r : t.rows) r.resize(t.columns);
    return t;
  }

  // Column widths whose sum fits `room`: the natural widths, the widest
  // narrowed first, first down to its longest word, then further down to the
  // readable minimum. Nullopt when even that does not fit: words up to
  // kReadableWord cells are never broken, so the table is then shown row by
  // row instead.
  static std::optional<std::vector<int>> fitColumns(const TableCells& t, int room) {
    const std::size_t columns = t.columns;
    // Columns start at 1 so that an empty column keeps one cell.
    std::vector<int> natural(columns, 1), longest(columns, 1);
    for (const auto& r : t.rows)
      for (std::size_t c = 0; c < columns; ++c) {
        natural[c] = std::max(natural[c], r[c].extent.natural);
        longest[c] = std::max(longest[c], r[c].extent.longestWord);
      }
    std::vector<int> readable(columns);
    int readableTotal = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      readable[c] = std::min(longest[c], kReadableWord);
      readableTotal += readable[c];
    }
    if (room < readableTotal) return std::nullopt;

    std::vector<int> col = natural;
    int total = 0;
    for (int w : col) total += w;
    // Phase 0 stops at each column's longest word, and phase 1 at the readable minimum. Each step
    // trims the widest column, and on a tie the earlier column goes first: natural {20, 20} with
    // room 30 and longest words 15 alternates down to {15, 15}.
    for (int phase = 0; phase < 2 && total > room; ++phase) {
      while (total > room) {
        std::size_t widest = columns;
        for (std::size_t c = 0; c < columns; ++c) {
          const int floor = phase == 0 ? longest[c] : readable[c];
          if (col[c] > floor && (widest == columns || col[c] > col[widest])) widest = c;
        }
        if (widest == columns) break;
        --col[widest];
        --total;
      }
    }
    return col;
  }

  Lines table(cmark_node* node, int width, std::uint32_t inherited) {
    TableCells t = tableCells(node, inherited);
    if (t.columns == 0 || t.rows.empty()) return {};
    // Each column adds a bar and a space on either side, plus one closing bar. For example, 3
    // columns take 10 cells.
    const int frame = 3 * static_cast<int>(t.columns) + 1;
    std::optional<std::vector<int>> col = fitColumns(t, width - frame);
    if (!col) return stackedTable(t.rows, t.header, width);
    return drawTable(t, *col, node);
  }

  // The table in a box, rules below the header and, once any body cell
  // wraps, between all rows.
  Lines drawTable(const TableCells& t, const std::vector<int>& col, cmark_node* node) {
    const std::size_t columns = t.columns;
    // The alignment count guards the index, because rows can have more cells than the declared
    // columns. 'r' and 'c' mean right and centre, and anything else means left.
    const std::uint8_t* align = cmark_gfm_extensions_get_table_alignments(node);
    const std::size_t alignCount = cmark_gfm_extensions_get_table_columns(node);
    int tableWidth = 3 * static_cast<int>(columns) + 1;
    for (int w : col) tableWidth += w;

    const std::uint32_t borderKey = mark::kind(mark::Kind::tableBorder);
    auto ruleLine = [&](std::string_view left, std::string_view mid, std::string_view right) {
      std::string text(left);
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) text += mid;
        // Each segment covers the column plus its two padding spaces.
        text += repeat("─", col[c] + 2);
      }
      text += right;
      return pieceLine(borderKey, text, tableWidth);
    };
    const std::string bar = styled(borderKey, "│");

    std::vector<std::vector<Lines>> laid(t.rows.size());
    bool wrapped = false;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        laid[r].push_back(layoutSpans(t.rows[r][c].spans, col[c], styles_));
        // Only body cells that wrap switch on the row rules.
        if (!t.header[r] && laid[r].back().size() > 1) wrapped = true;
      }
    }

    Lines out;
    out.push_back(ruleLine("┌", "┬", "┐"));
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      if (r > 0 && (t.header[r - 1] || wrapped)) out.push_back(ruleLine("├", "┼", "┤"));
      std::size_t height = 1;
      for (const Lines& cell : laid[r]) height = std::max(height, cell.size());
      for (std::size_t k = 0; k < height; ++k) {
        Line line;
        line.text = bar;
        for (std::size_t c = 0; c < columns; ++c) {
          const Lines& cell = laid[r][c];
          const Line empty;
          const Line& part = k < cell.size() ? cell[k] : empty;
          const int gap = std::max(col[c] - part.width, 0);
          const std::uint8_t a = c < alignCount && align ? align[c] : 0;
          // For example, a centred gap of 5 puts 2 spaces on the left and 3 on the right.
          const int left = a == 'r' ? gap : a == 'c' ? gap / 2 : 0;
          line.text += std::string(static_cast<std::size_t>(left) + 1, ' ');
          line.text += part.text;
          line.text += std::string(static_cast<std::size_t>(gap - left) + 1, ' ');
          line.text += bar;
        }
        // The line width is the table width. A part wider than its column (one wide cluster) gets
        // a gap clamped to 0.
        line.width = tableWidth;
        out.push_back(std::move(line));
      }
    }
    out.push_back(ruleLine("└", "┴", "┘"));
    return out;
  }

  // A table too wide for any column layout: each row becomes "header: value" lines.
  Lines stackedTable(const std::vector<std::vector<Cell>>& rows, const std::vector<bool>& header, int width) {
    // The last header row names the fields. For example, header "Name" and cell "x" give "Name:
    // x", and body rows are separated by a rule.
    const std::vector<Cell>* names = nullptr;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (header[r]) names = &rows[r];
    Lines out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (header[r]) continue;
      if (!out.empty()) out.push_back(pieceLine(mark::kind(mark::Kind::rule), repeat("─", width), width));
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        std::vector<Span> spans;
        if (names && c < names->size() && !(*names)[c].spans.empty()) {
          spans = (*names)[c].spans;
          spans.push_back(Span{": ", mark::bold});
        }
        for (const Span& s : rows[r][c].spans) spans.push_back(s);
        for (Line& l : layoutSpans(spans, width, styles_)) out.push_back(std::move(l));
      }
    }
    // A table with no body rows lists its header cells one after another.
    if (out.empty() && names) {
      // A table with only its header row.
      for (const Cell& c : *names)
        for (Line& l : layoutSpans(c.spans, width, styles_)) out.push_back(std::move(l));
    }
    return out;
  }

  StyleCache& styles_;
  cmark_syntax_extension* tasklist_;
  // Only the bullet choice reads this depth.
  std::size_t depth_ = 0;  // lists around the current one, for the bullet shape
  // Counts only quotes and lists. Inline markup has its own counter.
  int nesting_ = 0;        // quotes and lists around the current block
  int inlineNesting_ = 0;
};

// Lets unique_ptr free parser and tree objects on every return path.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

base::Result<Renderer> markdownRenderer(int width, std::string_view styleName) {
  // The width and style are checked here, so render can assume a width of at least 1.
  if (width < 1) return base::fail(base::Errc::invalidInput, fmt::format("markdown width {} is below 1", width));
  if (styleName != "dark" && styleName != "light")
    return base::fail(base::Errc::invalidInput, fmt::format("unknown markdown style \"{}\"", styleName));
  return Renderer(width, styleName == "light");
}

base::Result<std::string> Renderer::render(std::string_view markdown) const {
  static std::once_flag registered;
  // The extensions are registered once per process, and call_once also makes concurrent first
  // calls wait for it.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // With UTF-8 validation, invalid byte sequences are replaced during parsing, so the layout sees
  // valid text.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  if (!parser) return base::fail(base::Errc::internal, "failed to create markdown parser");
  // Kept so that task items can be recognised. It may be null, which Writer checks before
  // comparing.
  cmark_syntax_extension* tasklist = cmark_find_syntax_extension("tasklist");
  // An extension that cannot be found is skipped instead of failing the render.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (!document) return base::fail(base::Errc::internal, "failed to parse markdown");

  // The theme and style cache are built for each call, so render stays const and separate calls
  // share no state.
  Theme theme;
  if (light_) theme.background = style::Background::light;
  StyleCache styles(theme);
  Writer writer(styles, tasklist);
  const Lines lines = writer.blocks(document.get(), width_, 0, false);
  std::string out;
  std::size_t size = 0;
  // The size is computed exactly: each row's text plus its line feed.
  for (const Line& l : lines) size += l.text.size() + 1;
  out.reserve(size);
  for (const Line& l : lines) {
    out += l.text;
    out += '\n';
  }
  return out;
}

}  // namespace markdown
