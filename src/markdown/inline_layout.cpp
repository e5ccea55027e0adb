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
};

// A word: pieces that must stay together, or a forced line break.
struct Atom {
  std::size_t first = 0;  // index into the piece list
  std::size_t count = 0;
  int width = 0;
  bool spaceBefore = false;
  std::uint32_t spaceKey = 0;
  bool lineBreak = false;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHangul(char32_t cp) {
  return (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3130 && cp <= 0x318F) ||
         (cp >= 0xA960 && cp <= 0xA97F) || (cp >= 0xD7B0 && cp <= 0xD7FF);
}

bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

class Tokenizer {
 public:
  std::vector<Piece> pieces;
  std::vector<Atom> atoms;

  void run(const std::vector<Span>& spans) {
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
        while (j < text.size() && !isSpace(text[j])) ++j;
        const std::string_view word = text.substr(i, j - i);
        if (isAscii(word)) {
          add(span.key, word, static_cast<int>(word.size()));
        } else {
          addClusters(span.key, word);
        }
        i = j;
      }
    }
    finishWord();
  }

 private:
  void add(std::uint32_t key, std::string_view text, int width) {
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
    // Extend the last piece when the text continues it in the same style.
    if (a.count > 0) {
      Piece& last = pieces.back();
      if (last.key == key && last.text.data() + last.text.size() == text.data()) {
        last.text = std::string_view(last.text.data(), last.text.size() + text.size());
        last.width += width;
        a.width += width;
        return;
      }
    }
    pieces.push_back(Piece{key, text, width});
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
      if (seg.width >= 2 && !isHangul(base::decodeUtf8(seg.text).cp)) {
        finishWord();
        add(key, seg.text, seg.width);
        finishWord();
      } else {
        add(key, seg.text, seg.width);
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

class LineBuilder {
 public:
  LineBuilder(int width, StyleCache& styles) : width_(width), styles_(styles) {}

  void place(const std::vector<Piece>& pieces, const Atom& atom) {
    if (atom.lineBreak) {
      emit();
      return;
    }
    const int sep = (!current_.empty() && atom.spaceBefore) ? 1 : 0;
    if (currentWidth_ + sep + atom.width <= width_) {
      if (sep) addSpace(atom.spaceKey);
      for (std::size_t k = 0; k < atom.count; ++k) addPiece(pieces[atom.first + k]);
      return;
    }
    if (atom.width <= width_) {
      emit();
      for (std::size_t k = 0; k < atom.count; ++k) addPiece(pieces[atom.first + k]);
      return;
    }
    // Longer than a whole line: fill what is left of this line, then whole lines.
    std::vector<Piece> rest(pieces.begin() + static_cast<std::ptrdiff_t>(atom.first),
                            pieces.begin() + static_cast<std::ptrdiff_t>(atom.first + atom.count));
    std::size_t k = 0;
    if (!current_.empty()) {
      // Start on this line only when a good part of it is left.
      if (width_ - currentWidth_ - sep >= std::max(width_ / 2, 2)) {
        if (sep) addSpace(atom.spaceKey);
      } else {
        emit();
      }
    }
    while (k < rest.size()) {
      const int room = width_ - currentWidth_;
      Piece& p = rest[k];
      if (p.width <= room) {
        addPiece(p);
        ++k;
        continue;
      }
      int headWidth = 0;
      const std::size_t n = split(p.text, room, current_.empty(), &headWidth);
      if (n > 0) {
        addPiece(Piece{p.key, p.text.substr(0, n), headWidth});
        p.text.remove_prefix(n);
        p.width -= headWidth;
        if (p.text.empty()) ++k;
      }
      if (k < rest.size()) emit();
    }
  }

  std::vector<Line> finish() {
    if (!current_.empty()) emit();
    return std::move(lines_);
  }

 private:
  void addSpace(std::uint32_t key) { addPiece(Piece{key, " ", 1}); }
  void addPiece(const Piece& p) {
    current_.push_back(p);
    currentWidth_ += p.width;
  }

  void emit() {
    Line line;
    line.width = currentWidth_;
    line.text.reserve(static_cast<std::size_t>(currentWidth_) + 32);
    std::size_t i = 0;
    std::string run;
    while (i < current_.size()) {
      const std::uint32_t key = current_[i].key;
      run.clear();
      while (i < current_.size() && current_[i].key == key) run += current_[i++].text;
      styles_.append(line.text, key, run);
    }
    lines_.push_back(std::move(line));
    current_.clear();
    currentWidth_ = 0;
  }

  int width_;
  StyleCache& styles_;
  std::vector<Piece> current_;
  int currentWidth_ = 0;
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

std::size_t splitAtWidth(std::string_view text, int width, int* headWidth) {
  return split(text, width, true, headWidth);
}

std::vector<Line> layoutSpans(const std::vector<Span>& spans, int width, StyleCache& styles) {
  Tokenizer t;
  t.run(spans);
  LineBuilder b(std::max(width, 1), styles);
  for (const Atom& a : t.atoms) b.place(t.pieces, a);
  return b.finish();
}

Extent measureSpans(const std::vector<Span>& spans) {
  Tokenizer t;
  t.run(spans);
  Extent e;
  int line = 0;
  for (const Atom& a : t.atoms) {
    if (a.lineBreak) {
      line = 0;
      continue;
    }
    line += a.width + ((line > 0 && a.spaceBefore) ? 1 : 0);
    e.natural = std::max(e.natural, line);
    e.longestWord = std::max(e.longestWord, a.width);
  }
  return e;
}

}  // namespace markdown
