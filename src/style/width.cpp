/*
 * Measures and cuts terminal text. escapeLength finds where an escape sequence ends, and
 * SegmentIterator uses it, together with utf8proc's grapheme rules, to split text into escapes and
 * clusters, each with a cell width. displayWidth, truncate and breaksBetween build on that same
 * walk, so they agree on where clusters end and how wide they are.
 */
#include "style/width.h"

#include <utf8proc.h>

namespace style {
namespace {

constexpr char kEsc = '\x1b';

bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Decodes one codepoint at text[pos]; returns its length (at least 1). Invalid bytes
// decode as U+FFFD with length 1.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp) {
  utf8proc_int32_t value = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
  if (n <= 0) {
    cp = 0xFFFD;
    return 1;
  }
  cp = static_cast<char32_t>(value);
  return static_cast<std::size_t>(n);
}

}  // namespace

int codepointWidth(char32_t cp) {
  // C0 controls and DEL take no cells, and printable ASCII is answered without a lookup.
  if (cp < 0x20 || cp == 0x7F) return 0;
  if (cp < 0x7F) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  // A negative result from utf8proc counts as 0 cells.
  return w < 0 ? 0 : w;
}

std::size_t escapeLength(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t i = pos + 1;
  // A lone ESC at the end of the text is a sequence of length 1.
  if (i >= n) return 1;
  const unsigned char kind = static_cast<unsigned char>(text[i]);
  if (kind == '[') {
    ++i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // A CSI ends at its final byte, 0x40 to 0x7E; for example, ESC [ 1 m is 4 bytes.
      if (c >= 0x40 && c <= 0x7E) return i + 1 - pos;
      if (c < 0x20 || c > 0x7E) return i - pos;  // broken sequence: stop before it
      ++i;
    }
    // A CSI cut off before its final byte, such as ESC [ 38;2 at the end of the text, runs to the
    // end.
    return n - pos;
  }
  // OSC, DCS, APC, PM and SOS run to the string terminator ESC \; an OSC may also end with BEL.
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    ++i;
    while (i < n) {
      if (kind == ']' && text[i] == '\a') return i + 1 - pos;
      if (text[i] == kEsc && i + 1 < n && text[i + 1] == '\\') return i + 2 - pos;
      ++i;
    }
    return n - pos;
  }
  // ESC, intermediates (0x20-0x2F), one final byte.
  while (i < n && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x2F) ++i;
  // Takes the final byte. Example: ESC ( B has one intermediate byte and a final byte, length 3.
  if (i < n) ++i;
  return i - pos;
}

bool SegmentIterator::next(Segment& out) {
  const std::size_t n = text_.size();
  if (pos_ >= n) return false;
  const std::size_t start = pos_;
  const unsigned char b = static_cast<unsigned char>(text_[start]);
  if (b == static_cast<unsigned char>(kEsc)) {
    pos_ += escapeLength(text_, start);
    out = Segment{text_.substr(start, pos_ - start), 0, true};
    return true;
  }
  // Fast path: an ASCII character not followed by a combining character.
  if (b < 0x80 && b != '\r' && (start + 1 >= n || static_cast<unsigned char>(text_[start + 1]) < 0x80)) {
    // '\r' is kept out of this path because CR LF forms one cluster.
    pos_ = start + 1;
    out = Segment{text_.substr(start, 1), codepointWidth(b), false};
    return true;
  }
  char32_t first = 0;
  std::size_t len = decode(text_, start, first);
  // A real U+FFFD is three bytes, so a length-1 U+FFFD at a byte of 0x80 or more marks an invalid
  // byte, which becomes its own cluster of width 1.
  const bool invalid = first == 0xFFFD && len == 1 && b >= 0x80;
  std::size_t end = start + len;
  int width = invalid ? 1 : codepointWidth(first);
  const bool firstZero = width == 0;
  int regional = isRegionalIndicator(first) ? 1 : 0;
  if (!invalid) {
    utf8proc_int32_t state = 0;
    char32_t prev = first;
    // The cluster grows one code point at a time until an escape, an invalid byte or a grapheme
    // break. `state` carries utf8proc's context for rules such as regional-indicator pairs and
    // emoji joined by ZWJ.
    while (end < n && text_[end] != kEsc) {
      char32_t cp = 0;
      std::size_t l = decode(text_, end, cp);
      if (cp == 0xFFFD && l == 1 && static_cast<unsigned char>(text_[end]) >= 0x80) break;
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                           &state))
        break;
      // An emoji presentation selector widens a 1-cell base: U+2764 U+FE0F is 2 cells.
      if (cp == 0xFE0F && width == 1) width = 2;
      if (isRegionalIndicator(cp)) ++regional;
      // When the base is zero-width, the cluster takes the widest code point after it, so a
      // visible code point that follows is not measured as 0.
      if (firstZero) width = std::max(width, codepointWidth(cp));
      prev = cp;
      end += l;
    }
  }
  // Two regional indicators make a flag of 2 cells. The grapheme rules end each cluster after a
  // pair, so two flags are two clusters and 4 cells.
  if (regional >= 2) width = 2;
  pos_ = end;
  out = Segment{text_.substr(start, end - start), width, false};
  return true;
}

bool breaksBetween(std::string_view cluster, std::string_view next) {
  // Empty sides, escapes and invalid bytes always fall into separate segments in next(), so these
  // cases are boundaries.
  if (cluster.empty() || next.empty() || next[0] == kEsc || cluster[0] == kEsc) return true;
  // The same steps as SegmentIterator::next over the joined text.
  char32_t prev = 0;
  std::size_t pos = decode(cluster, 0, prev);
  if (prev == 0xFFFD && pos == 1 && static_cast<unsigned char>(cluster[0]) >= 0x80) return true;
  utf8proc_int32_t state = 0;
  while (pos < cluster.size()) {
    char32_t cp = 0;
    pos += decode(cluster, pos, cp);
    // The break answers inside the cluster are ignored; only the state they leave matters, so the
    // final check for `next` sees the same context next() would.
    utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp), &state);
    prev = cp;
  }
  char32_t cp = 0;
  const std::size_t l = decode(next, 0, cp);
  if (cp == 0xFFFD && l == 1 && static_cast<unsigned char>(next[0]) >= 0x80) return true;
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                          &state);
}

int displayWidth(std::string_view text) {
  int width = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Printable ASCII not followed by a combining mark: one cell, no lookup.
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // Controls and DEL skip this path and go through the iterator, where they count 0.
    if (b >= 0x20 && b < 0x7F && (i + 1 >= n || static_cast<unsigned char>(text[i + 1]) < 0x80)) {
      ++width;
      ++i;
      continue;
    }
    SegmentIterator it(text.substr(i));
    Segment s;
    it.next(s);
    width += s.width;
    // position() is the byte length of the one segment taken from the suffix.
    i += it.position();
  }
  return width;
}

std::string stripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == kEsc) {
      i += escapeLength(text, i);
      continue;
    }
    // Text between escapes is copied in whole runs, not byte by byte.
    std::size_t j = text.find(kEsc, i);
    if (j == std::string_view::npos) j = text.size();
    out.append(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string truncate(std::string_view text, int width, std::string_view tail) {
  if (displayWidth(text) <= width) return std::string(text);
  // Only the escapes are kept, so styles opened in the text still close.
  if (width <= 0) {
    // Nothing visible fits; keep the escape sequences so styles still close.
    std::string out;
    SegmentIterator it(text);
    Segment s;
    while (it.next(s))
      if (s.escape) out.append(s.text);
    return out;
  }
  int tailWidth = displayWidth(tail);
  // A tail that cannot fit is dropped: with width 2 and tail "...", "abcdef" gives "ab".
  if (tailWidth > width) {
    tail = {};
    tailWidth = 0;
  }
  // Example: width 8 and tail "…" leave room 7, so "hello world" keeps "hello w" and then adds the
  // tail.
  const int room = width - tailWidth;
  std::string out;
  out.reserve(text.size() + tail.size());
  int used = 0;
  bool cut = false;
  SegmentIterator it(text);
  Segment s;
  while (it.next(s)) {
    if (s.escape) {
      out.append(s.text);
      continue;
    }
    // After the cut, visible clusters are skipped, but later escapes are still copied by the
    // branch above.
    if (cut) continue;
    // A cluster is never split: "日本語" at width 5 stops before 語 and leaves one cell unused.
    if (used + s.width > room) {
      out.append(tail);
      cut = true;
      continue;
    }
    out.append(s.text);
    used += s.width;
  }
  if (!cut) out.append(tail);
  return out;
}

}  // namespace style
