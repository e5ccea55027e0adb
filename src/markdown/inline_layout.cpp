#include "markdown/inline_layout.h"

#include "base/quote.h"
#include "style/width.h"

#include <algorithm>

namespace markdown {
namespace {

struct Piece {
  std::uint32_t key = 0;
  std::string_view text;
  int width = 0;
  bool cluster = false;  // exactly one grapheme cluster (no escape sequence), `width` wide
};

// A word: pieces that must stay together, or a forced line break.
struct Atom {
  std::size_t first = 0;  // index into the piece list
  std::size_t count = 0;
  int width = 0;
  bool spaceBefore = false;
  std::uint32_t spaceKey = 0;
  bool lineBreak = false;
  bool ascii = true;  // every piece is ASCII: nothing in it joins across a junction
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHangul(char32_t cp) {
  return (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3130 && cp <= 0x318F) ||
         (cp >= 0xA960 && cp <= 0xA97F) || (cp >= 0xD7B0 && cp <= 0xD7FF);
}

class Tokenizer {
 public:
  std::vector<Piece> pieces;
  std::vector<Atom> atoms;

  // Splits `spans` into pieces and words, replacing what a previous run left.
  void run(const std::vector<Span>& spans) {
    pieces.clear();
    atoms.clear();
    inWord_ = pendingSpace_ = false;
    spaceKey_ = 0;
    std::size_t bytes = 0;
    for (const Span& span : spans) bytes += span.text.size();
    atoms.reserve(bytes / 5 + 4);
    pieces.reserve(bytes / 5 + spans.size() + 4);
    for (const Span& span : spans) {
      if (span.key & hardBreak) {
        finishWord();
        Atom a;
        a.lineBreak = true;
        atoms.push_back(a);
        pendingSpace_ = false;
        continue;
      }
      const std::string_view text = span.text;
      std::size_t i = 0;
      while (i < text.size()) {
        if (isSpace(text[i])) {
          finishWord();
          if (!pendingSpace_) spaceKey_ = span.key;
          pendingSpace_ = true;
          ++i;
          continue;
        }
        std::size_t j = i;
        unsigned char high = 0;
        while (j < text.size() && !isSpace(text[j])) high |= static_cast<unsigned char>(text[j++]);
        const std::string_view word = text.substr(i, j - i);
        if (high < 0x80) {
          add(span.key, word, static_cast<int>(word.size()), true);
        } else {
          addClusters(span.key, word);
        }
        i = j;
      }
    }
    finishWord();
  }

 private:
  void add(std::uint32_t key, std::string_view text, int width, bool ascii, bool cluster = false) {
    if (!inWord_) {
      Atom a;
      a.first = pieces.size();
      a.spaceBefore = pendingSpace_;
      a.spaceKey = spaceKey_;
      atoms.push_back(a);
      inWord_ = true;
      pendingSpace_ = false;
    }
    Atom& a = atoms.back();
    a.ascii = a.ascii && ascii;
    // Extend the last piece when the text continues it in the same style.
    if (a.count > 0) {
      Piece& last = pieces.back();
      if (last.key == key && last.text.data() + last.text.size() == text.data()) {
        last.text = std::string_view(last.text.data(), last.text.size() + text.size());
        last.width += width;
        last.cluster = false;
        a.width += width;
        return;
      }
    }
    pieces.push_back(Piece{key, text, width, cluster});
    ++a.count;
    a.width += width;
  }

  // Text with non-ASCII characters: a wide character (CJK, emoji) is a word of its own,
  // joined to its neighbours without a space but breakable on either side. Korean is the
  // exception: it puts spaces between words and breaks only there.
  void addClusters(std::uint32_t key, std::string_view word) {
    style::SegmentIterator it(word);
    style::Segment seg;
    while (it.next(seg)) {
      const bool ascii = seg.text.size() == 1 && static_cast<unsigned char>(seg.text[0]) < 0x80;
      if (seg.width >= 2 && !isHangul(base::decodeUtf8(seg.text).cp)) {
        finishWord();
        add(key, seg.text, seg.width, ascii, !seg.escape);
        finishWord();
      } else {
        add(key, seg.text, seg.width, ascii, !seg.escape);
      }
    }
  }

  void finishWord() { inWord_ = false; }

  bool inWord_ = false;
  bool pendingSpace_ = false;
  std::uint32_t spaceKey_ = 0;
};

std::size_t split(std::string_view text, int width, bool atLeastOne, int* headWidth) {
  int used = 0;
  std::size_t bytes = 0;
  style::SegmentIterator it(text);
  style::Segment seg;
  while (it.next(seg)) {
    if (used + seg.width > width && !(atLeastOne && bytes == 0)) break;
    used += seg.width;
    bytes = it.position();
  }
  if (headWidth) *headWidth = used;
  return bytes;
}

// Width of one ASCII byte drawn alone: printable characters take a cell, controls none.
int asciiWidth(unsigned char b) { return b >= 0x20 && b < 0x7F ? 1 : 0; }

// A break between grapheme clusters that nothing before or after can move: between two
// ASCII characters other than CR LF, outside escape sequences. Returns the first such
// position in `text` from `from` on, or npos.
std::size_t fixedBreakAfter(std::string_view text, std::size_t from) {
  for (std::size_t p = std::max<std::size_t>(from, 1); p < text.size(); ++p) {
    const auto a = static_cast<unsigned char>(text[p - 1]), b = static_cast<unsigned char>(text[p]);
    if (a < 0x80 && b < 0x80 && a != '\r' && a != 0x1B) return p;
  }
  return std::string_view::npos;
}

// The last such break in `text`, or 0.
std::size_t lastFixedBreak(std::string_view text) {
  for (std::size_t p = text.size(); p >= 2; --p) {
    const auto a = static_cast<unsigned char>(text[p - 2]), b = static_cast<unsigned char>(text[p - 1]);
    if (a < 0x80 && b < 0x80 && a != '\r' && a != 0x1B) return p - 1;
  }
  return 0;
}

// The drawn width of a line as pieces are added to it. Text drawn with no escape
// sequence between can form one grapheme cluster across a piece boundary (a letter or
// a space and a following variation selector, which makes the cluster two cells wide),
// so each junction is measured on the joined text: only the last cluster of the line
// can change.
struct LineState {
  int width = 0;
  bool empty = true;
  std::uint32_t lastKey = 0;
  std::string tail;  // the last grapheme cluster drawn
  int tailWidth = 0;

  // True when `text` cannot join the last cluster: both sides are ASCII.
  bool separate(std::string_view text) const {
    return empty || (asciiTail() && static_cast<unsigned char>(text[0]) < 0x80);
  }

  // True when the line is empty or ends in an ASCII character that nothing ASCII joins.
  bool asciiTail() const { return tail.size() == 1 && static_cast<unsigned char>(tail[0]) < 0x80 && tail[0] != '\r'; }

  // Adds `text`, `width0` cells wide alone; `cluster` when it is one grapheme cluster.
  void add(std::string_view text, std::uint32_t key, int width0, bool joins, bool cluster) {
    if (!joins || style::breaksBetween(tail, text)) {
      if (cluster) {
        width += width0;
        tail.assign(text);
        tailWidth = width0;
      } else {
        width += joins ? textWidth(text) : width0;
        setTail(text);
      }
    } else {
      // Only the clusters up to the first break that cannot move are measured joined;
      // the rest of the text measures the same alone.
      const bool escapes = tail.find('\x1b') != std::string::npos || text.find('\x1b') != std::string_view::npos;
      const std::size_t cut = escapes ? std::string_view::npos : fixedBreakAfter(text, 0);
      std::string& joined = scratch();
      joined.assign(tail);
      if (cut == std::string_view::npos) {
        joined.append(text);
        width += textWidth(joined) - tailWidth;
        setTail(joined);
      } else {
        joined.append(text.substr(0, cut));
        width += textWidth(joined) - tailWidth + textWidth(text.substr(cut));
        setTail(text);
      }
    }
    empty = false;
    lastKey = key;
  }

  // Adds pieces that are all ASCII to a line that is empty or ends in ASCII: nothing
  // joins, so the widths add up.
  void addAscii(std::string_view last, std::uint32_t key, int width0) {
    width += width0;
    tail.assign(1, last.back());
    tailWidth = asciiWidth(static_cast<unsigned char>(last.back()));
    empty = false;
    lastKey = key;
  }

 private:
  static std::string& scratch() {
    static thread_local std::string buffer;
    return buffer;
  }

  void setTail(std::string_view text) {
    const std::size_t n = text.size();
    if (n == 1 || (n >= 2 && static_cast<unsigned char>(text[n - 1]) < 0x80 &&
                   static_cast<unsigned char>(text[n - 2]) < 0x80 && text[n - 2] != '\r')) {
      tail.assign(text.substr(n - 1));
      const auto b = static_cast<unsigned char>(tail[0]);
      tailWidth = b < 0x80 ? asciiWidth(b) : style::displayWidth(tail);
      return;
    }
    // Clusters after a fixed break are the same whether measured from the start or
    // from the break.
    const std::size_t from = text.find('\x1b') == std::string_view::npos ? lastFixedBreak(text) : 0;
    style::SegmentIterator it(text.substr(from));
    style::Segment seg, last;
    while (it.next(seg)) last = seg;
    tail.assign(last.text);
    tailWidth = last.width;
  }
};

// Adds a piece to `s` (and to `out` when given). A line never starts with a joining
// mark: whatever stands before the line (indentation, a border) would take it, so it is
// drawn on a no-break space.
void addToLine(LineState& s, const Piece& p, StyleCache& styles, std::vector<Piece>* out) {
  if (p.text.empty()) return;
  if (s.empty && startsWithJoiner(p.text)) {
    static constexpr std::string_view kBase = "\u00A0";
    s.add(kBase, p.key, 1, false, false);
    if (out) out->push_back(Piece{p.key, kBase, 1});
  }
  const bool joins = !s.separate(p.text) && (s.lastKey == p.key || (styles.plain(s.lastKey) && styles.plain(p.key)));
  s.add(p.text, p.key, p.width, joins, p.cluster);
  if (out) out->push_back(p);
}

class LineBuilder {
 public:
  LineBuilder(int width, StyleCache& styles, std::vector<Piece>& current)
      : width_(width), styles_(styles), current_(current) {
    current_.clear();
  }

  void place(const std::vector<Piece>& pieces, const Atom& atom) {
    if (atom.lineBreak) {
      emit();
      return;
    }
    const bool sep = !state_.empty && atom.spaceBefore;
    if (atom.ascii && (state_.empty || state_.asciiTail())) {
      // Most words: ASCII after ASCII, measured by adding up.
      if (state_.width + (sep ? 1 : 0) + atom.width <= width_) {
        if (sep) current_.push_back(Piece{atom.spaceKey, " ", 1});
        addAscii(pieces, atom, (sep ? 1 : 0) + atom.width);
        return;
      }
      if (atom.width <= width_) {
        emit();
        addAscii(pieces, atom, atom.width);
        return;
      }
      placeLong(pieces, atom, sep);
      return;
    }
    LineState here = state_;
    const std::size_t drawn = current_.size();
    if (sep) add(here, Piece{atom.spaceKey, " ", 1}, &current_);
    for (std::size_t k = 0; k < atom.count; ++k) add(here, pieces[atom.first + k], &current_);
    if (here.width <= width_) {
      state_ = std::move(here);
      return;
    }
    current_.resize(drawn);
    LineState alone;
    for (std::size_t k = 0; k < atom.count; ++k) add(alone, pieces[atom.first + k], nullptr);
    if (alone.width <= width_) {
      emit();
      for (std::size_t k = 0; k < atom.count; ++k) addPiece(pieces[atom.first + k]);
      return;
    }
    placeLong(pieces, atom, sep);
  }

  std::vector<Line> finish() {
    if (!state_.empty) emit();
    return std::move(lines_);
  }

 private:
  // A word longer than a whole line: fills what is left of this line, then whole lines.
  void placeLong(const std::vector<Piece>& pieces, const Atom& atom, bool sep) {
    std::vector<Piece> rest(pieces.begin() + static_cast<std::ptrdiff_t>(atom.first),
                            pieces.begin() + static_cast<std::ptrdiff_t>(atom.first + atom.count));
    std::size_t k = 0;
    if (!state_.empty) {
      // Start on this line only when a good part of it is left.
      if (width_ - state_.width - (sep ? 1 : 0) >= std::max(width_ / 2, 2)) {
        if (sep) addSpace(atom.spaceKey);
      } else {
        emit();
      }
    }
    while (k < rest.size()) {
      Piece& p = rest[k];
      LineState with = state_;
      add(with, p, nullptr);
      if (with.width <= width_) {
        addPiece(p);
        ++k;
        continue;
      }
      int headWidth = 0;
      const std::size_t n = fittingHead(p, headWidth);
      if (n > 0) {
        addPiece(Piece{p.key, p.text.substr(0, n), headWidth});
        p.text.remove_prefix(n);
        p.width -= headWidth;
        p.cluster = false;
        if (p.text.empty()) ++k;
      }
      if (k < rest.size()) emit();
    }
  }

  // The pieces of an ASCII word on a line that is empty or ends in ASCII (a separating
  // space already drawn); `width` is what they and the space add.
  void addAscii(const std::vector<Piece>& pieces, const Atom& atom, int width) {
    const auto first = pieces.begin() + static_cast<std::ptrdiff_t>(atom.first);
    current_.insert(current_.end(), first, first + static_cast<std::ptrdiff_t>(atom.count));
    const Piece& last = pieces[atom.first + atom.count - 1];
    state_.addAscii(last.text, last.key, width);
  }

  void add(LineState& s, const Piece& p, std::vector<Piece>* out) { addToLine(s, p, styles_, out); }

  // The longest head of `p` that fits on the current line, split between grapheme
  // clusters; on an empty line at least one cluster. Returns its length in bytes (0 when
  // nothing fits) and its width measured alone in `headWidth`.
  std::size_t fittingHead(const Piece& p, int& headWidth) {
    int room = width_ - state_.width;
    for (;;) {
      const std::size_t n = split(p.text, room, state_.empty, &headWidth);
      if (n == 0) return 0;
      LineState with = state_;
      add(with, Piece{p.key, p.text.substr(0, n), headWidth}, nullptr);
      const int over = with.width - width_;
      if (over <= 0 || (state_.empty && n == split(p.text, 0, true, nullptr))) return n;
      room = headWidth - over;
    }
  }

  void addSpace(std::uint32_t key) { addPiece(Piece{key, " ", 1}); }
  void addPiece(const Piece& p) { add(state_, p, &current_); }

  void emit() {
    Line line;
    line.width = state_.width;
    std::size_t bytes = 0;
    for (const Piece& p : current_) bytes += p.text.size();
    line.text.reserve(bytes + 32);
    std::size_t i = 0;
    while (i < current_.size()) {
      // Each run of one style is drawn inside one pair of escape sequences.
      const std::uint32_t key = current_[i].key;
      std::size_t j = i;
      while (j < current_.size() && current_[j].key == key) ++j;
      styles_.appendWith(line.text, key, [&](std::string& out) {
        for (std::size_t k = i; k < j; ++k) out += current_[k].text;
      });
      i = j;
    }
    lines_.push_back(std::move(line));
    current_.clear();
    state_ = LineState{};
  }

  int width_;
  StyleCache& styles_;
  std::vector<Piece>& current_;  // the pieces of the line being filled
  LineState state_;
  std::vector<Line> lines_;
};

}  // namespace

int textWidth(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < 0x20 || b == 0x7F) {
      plain = false;
      break;
    }
  }
  return plain ? static_cast<int>(text.size()) : style::displayWidth(text);
}

bool startsWithJoiner(std::string_view text) {
  if (text.empty() || static_cast<unsigned char>(text[0]) < 0x80) return false;
  const std::string probe = "A" + std::string(text.substr(0, 8));
  style::SegmentIterator it(probe);
  style::Segment seg;
  return it.next(seg) && seg.text.size() > 1;
}

std::string baseJoiningMarks(std::string text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
  std::string out;
  out.reserve(text.size() + 4);
  style::SegmentIterator it(text);
  style::Segment seg;
  while (it.next(seg)) {
    if (startsWithJoiner(seg.text)) out += "\u00A0";
    out += seg.text;
  }
  return out;
}

std::size_t splitAtWidth(std::string_view text, int width, int* headWidth) {
  return split(text, width, true, headWidth);
}

std::vector<Line> layoutSpans(const std::vector<Span>& spans, int width, StyleCache& styles) {
  // Kept from call to call: a reply lays out many short paragraphs and cells.
  static thread_local Tokenizer t;
  static thread_local std::vector<Piece> current;
  t.run(spans);
  LineBuilder b(std::max(width, 1), styles, current);
  for (const Atom& a : t.atoms) b.place(t.pieces, a);
  return b.finish();
}

Extent measureSpans(const std::vector<Span>& spans, StyleCache& styles) {
  static thread_local Tokenizer t;
  t.run(spans);
  Extent e;
  LineState line;
  for (const Atom& a : t.atoms) {
    if (a.lineBreak) {
      line = LineState{};
      continue;
    }
    const bool sep = !line.empty && a.spaceBefore;
    if (a.ascii && (line.empty || line.asciiTail())) {
      const Piece& last = t.pieces[a.first + a.count - 1];
      line.addAscii(last.text, last.key, (sep ? 1 : 0) + a.width);
      e.natural = std::max(e.natural, line.width);
      e.longestWord = std::max(e.longestWord, a.width);
      continue;
    }
    if (sep) addToLine(line, Piece{a.spaceKey, " ", 1}, styles, nullptr);
    LineState alone;
    for (std::size_t k = 0; k < a.count; ++k) {
      addToLine(line, t.pieces[a.first + k], styles, nullptr);
      addToLine(alone, t.pieces[a.first + k], styles, nullptr);
    }
    e.natural = std::max(e.natural, line.width);
    e.longestWord = std::max(e.longestWord, alone.width);
  }
  return e;
}

}  // namespace markdown
