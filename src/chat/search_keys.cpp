/*
 * Runs the keys of reverse history search, keeping the query, the current match and the match's
 * history index in the model between keys. Typing and Backspace search again through searchFrom,
 * Ctrl+R searches on from the current index, and leaving puts either the match or the saved draft
 * into the input and recomputes the layout. When nothing matches, the index is set to the
 * history's length.
 */
#include "chat/search_keys.h"

#include "base/quote.h"
#include "chat/layout.h"

#include <algorithm>

namespace chat {
namespace {

// `text` without its last character.
void popChar(std::string& text) {
  std::size_t n = text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n - 1]) & 0xC0) == 0x80) --n;
  if (n == 0) {
    text.clear();
    return;
  }
  const std::size_t start = n - 1;
  // A lead byte followed by the continuation bytes that belong to it is one character;
  // stray continuation bytes are removed one at a time.
  if (base::decodeUtf8(std::string_view(text).substr(start)).length == text.size() - start) {
    text.erase(start);
  } else {
    text.pop_back();
  }
}

void leaveSearch(TuiModel& m, const std::string& text) {
  m.input.setValue(text);
  m.input.cursorEnd();
  m.searchActive = false;
  recalcLayout(m);
}

void acceptSearch(TuiModel& m) {
  if (!m.searchMatch.empty()) {
    // The index must lie within 0..len, the range searchFrom stores; len is the value left when
    // nothing matched.
    if (m.history && m.searchIndex >= 0 && m.searchIndex <= m.history->len()) {
      m.history->seekTo(m.searchIndex, m.searchDraft);
    }
    leaveSearch(m, m.searchMatch);
  } else {
    leaveSearch(m, m.searchDraft);
  }
}

void searchFrom(TuiModel& m, int before) {
  const int count = m.history ? m.history->len() : 0;
  std::optional<History::Hit> hit;
  if (m.history && !m.searchQuery.empty()) hit = m.history->search(m.searchQuery, before);
  if (hit) {
    m.searchMatch = std::move(hit->text);
    m.searchIndex = hit->index;
  } else {
    m.searchMatch.clear();
    m.searchIndex = count;
  }
}

// Typed text for the query: what a key adds, control characters left out.
std::string typedText(const tui::KeyMsg& key) {
  std::string out;
  std::string_view text = key.text;
  while (!text.empty()) {
    const base::Utf8Decoded d = base::decodeUtf8(text);
    // An undecodable byte (length 0) still advances by one byte, so the loop always ends.
    const std::size_t len = std::max<std::size_t>(1, d.length);
    // Drops C0 controls, DEL and the C1 range 0x80–0x9F.
    if (d.length > 0 && d.cp >= 0x20 && d.cp != 0x7F && !(d.cp >= 0x80 && d.cp < 0xA0)) out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace

bool handleSearchKey(TuiModel& m, const tui::KeyMsg& key) {
  const std::string name = key.name();
  const int count = m.history ? m.history->len() : 0;
  if (name == "enter") {
    acceptSearch(m);
    return true;
  }
  if (name == "ctrl+r") {
    if (m.history && !m.searchQuery.empty()) {
      // When nothing further back matches, the current match and index stay as they were.
      if (auto hit = m.history->search(m.searchQuery, m.searchIndex)) {
        m.searchMatch = std::move(hit->text);
        m.searchIndex = hit->index;
      }
    }
    return true;
  }
  if (name == "esc" || name == "ctrl+c" || name == "ctrl+g") {
    leaveSearch(m, m.searchDraft);
    return true;
  }
  if (name == "backspace") {
    if (m.searchQuery.empty()) return true;
    popChar(m.searchQuery);
    if (!m.searchQuery.empty()) {
      // A shorter query may match newer entries, so the search starts again from the newest.
      searchFrom(m, count);
    } else {
      m.searchMatch.clear();
      m.searchIndex = count;
    }
    return true;
  }
  if (key.isText()) {  // typed or pasted
    const std::string typed = typedText(key);
    if (typed.empty()) return true;
    m.searchQuery += typed;
    // Passing searchIndex + 1 lets the current match be tried first, since a longer query may
    // still match it.
    searchFrom(m, m.searchMatch.empty() ? count : m.searchIndex + 1);
    return true;
  }
  // Any other key accepts the match and returns false, so the caller handles it too.
  acceptSearch(m);
  return false;
}

}  // namespace chat
