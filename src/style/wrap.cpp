/*
 * Wraps styled terminal text to a cell width in two passes. wrapImpl splits the text at its own
 * line breaks and wrapLine rebuilds each line from the clusters a SegmentIterator yields.
 * carryStyles then closes and reopens SGR styles at every line break in the result. In word mode
 * wrapLine keeps three buffers: the line being built, the spaces waiting after it, and the current
 * word. flushWord decides whether the word joins the line, starts a new one or is cut between
 * clusters. Escapes among dropped spaces are kept, so a style begun between words still applies
 * after a soft break.
 */
#include "style/wrap.h"

#include "style/width.h"

namespace style {
namespace {

// Only the byte after ESC and the last byte are checked, so any escape of three or more bytes with
// '[' second and 'm' last counts as SGR.
bool isSgr(std::string_view esc) { return esc.size() >= 3 && esc[1] == '[' && esc.back() == 'm'; }

// Only these two forms clear the style list in carryStyles; every other SGR, such as one that
// turns a single attribute off, is appended to it.
bool isReset(std::string_view esc) { return esc == "\x1b[m" || esc == "\x1b[0m"; }

// Only a single ASCII space is a break point; tabs and other blanks stay inside words.
bool isSpace(const Segment& s) { return !s.escape && s.text == " "; }

// Keeps only the escape sequences of `text`.
void appendEscapes(std::string& out, std::string_view text) {
  // Used where pending spaces are dropped: their text vanishes but any styles among them still
  // reach the output.
  SegmentIterator it(text);
  Segment s;
  while (it.next(s))
    if (s.escape) out.append(s.text);
}

// Word wrapping of one line (no '\n' in it).
void wrapLine(std::string& out, std::string_view line, int width, bool words) {
  std::string current;  // text of the line being built
  int currentWidth = 0;
  std::string spaces;  // spaces waiting between the line and the next word
  int spacesWidth = 0;
  std::string word;
  int wordWidth = 0;

  // Emits the built line and a break; the waiting spaces are left for flushWord to keep or drop.
  auto newline = [&] {
    out.append(current);
    out.push_back('\n');
    current.clear();
    currentWidth = 0;
  };
  auto flushWord = [&] {
    if (word.empty()) return;
    // Trace for width 10: 'the' (3) plus one space plus 'quick' (5) is 9, so it joins; 'brown'
    // would need 9+1+5=15 and goes to the else branch. Leading indentation passes here too, since
    // 0+2+8 fits.
    if (currentWidth + spacesWidth + wordWidth <= width) {
      current.append(spaces);
      current.append(word);
      currentWidth += spacesWidth + wordWidth;
    } else {
      // The spaces at a soft break are dropped but keep their escapes: 'aaa    bbb' at width 5
      // gives 'aaa\nbbb'.
      appendEscapes(current, spaces);
      // A width of 0 means nothing visible is on the line yet, so no empty line is emitted before
      // the word.
      if (currentWidth > 0) newline();
      if (wordWidth <= width) {
        current.append(word);
        currentWidth = wordWidth;
      } else {
        // Break the long word between clusters.
        SegmentIterator it(word);
        Segment s;
        while (it.next(s)) {
          // A cluster moves down only when the line already holds something; a single cluster
          // wider than width, such as a two-cell character at width 1, sits alone and exceeds it.
          if (!s.escape && currentWidth > 0 && currentWidth + s.width > width) newline();
          current.append(s.text);
          currentWidth += s.width;
        }
      }
    }
    spaces.clear();
    spacesWidth = 0;
    word.clear();
    wordWidth = 0;
  };

  SegmentIterator it(line);
  Segment s;
  while (it.next(s)) {
    // hardWrap path: no word state, and spaces are ordinary cells, so 'hello world' at 4 gives a
    // line 'o wo'.
    if (!words) {
      if (!s.escape && currentWidth > 0 && currentWidth + s.width > width) newline();
      current.append(s.text);
      currentWidth += s.width;
      continue;
    }
    // The space ends the current word, so the word is placed before the space is queued behind it.
    if (isSpace(s)) {
      flushWord();
      spaces.append(s.text);
      spacesWidth += s.width;
      continue;
    }
    if (s.escape && word.empty()) {
      // Styles between words go with the spaces so a dropped space keeps them.
      spaces.append(s.text);
      continue;
    }
    word.append(s.text);
    wordWidth += s.width;
  }
  // Trailing spaces are kept only if they fit: 'ab ' at width 5 stays 'ab '; otherwise only their
  // escapes survive.
  flushWord();
  if (currentWidth + spacesWidth <= width) {
    current.append(spaces);
  } else {
    appendEscapes(current, spaces);
  }
  out.append(current);
}

std::string wrapImpl(std::string_view text, int width, bool words) {
  // No cluster could fit below width 1, so the text comes back untouched and without style
  // carrying.
  if (width < 1) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    // Each original '\n' is put back between wrapped lines, so empty lines survive.
    if (!first) out.push_back('\n');
    first = false;
    wrapLine(out, line, width, words);
  }
  // Carrying runs once over the finished text, so soft and original breaks both get the reset and
  // reopen.
  return carryStyles(out);
}

}  // namespace

// The remainder after the last '\n' is always pushed, so '' gives one empty view and 'a\n' gives
// 'a' and ''. The views point into `text` and live only as long as it.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string carryStyles(std::string_view text) {
  // Text with no ESC byte has no style to carry and is copied as it is.
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 32);
  std::string active;  // SGR sequences in effect since the last reset
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\x1b') {
      // The whole escape is copied in one step, so none of its bytes is taken for a line break.
      std::size_t len = escapeLength(text, i);
      std::string_view esc = text.substr(i, len);
      if (isSgr(esc)) {
        // After '\x1b[1m' then '\x1b[31m' both are replayed after each break, until a reset clears
        // them.
        if (isReset(esc))
          active.clear();
        else
          active.append(esc);
      }
      out.append(esc);
      i += len;
      continue;
    }
    // A break inside a styled span becomes reset, break, then every active SGR:
    // '\x1b[1mhello\nworld' becomes '\x1b[1mhello\x1b[0m\n\x1b[1mworld'.
    if (c == '\n' && !active.empty()) {
      out.append("\x1b[0m\n");
      out.append(active);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string wrap(std::string_view text, int width) { return wrapImpl(text, width, true); }

std::string hardWrap(std::string_view text, int width) { return wrapImpl(text, width, false); }

}  // namespace style
