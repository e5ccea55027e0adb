/*
 * Shows a scrolling transcript that renders messages only when they come into view. Each message
 * has an entry whose line count is estimated from its size until the message is rendered. Rendered
 * lines sit in a slot cache held near kCacheBytes. sync brings the entries in step with the
 * message list and the render width. The scroll operations move a position made of a message index
 * (top_) and a line within it (topLine_). fill then renders just enough messages to cover the
 * height into visible_, which view prints clipped to the width. Each operation bumps epoch_, and
 * blocks used in the current epoch are never evicted.
 */
#include "chat/transcript.h"

#include "chat/model.h"
#include "chat/view.h"
#include "style/width.h"
#include "style/wrap.h"

#include <algorithm>
#include <limits>

namespace chat {
namespace {

// Rendered text kept for messages out of view, at most: a screen is a few tens of
// kilobytes, so this keeps several screens around the view for scrolling back and
// forth without rendering again, and a chat left open for days stays small.
constexpr std::size_t kCacheBytes = std::size_t{256} << 10;

// Saturates at the largest uint32 instead of wrapping for oversized messages.
std::uint32_t clamp32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Negative sizes become 0.
TranscriptView::TranscriptView(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height)) {}

void TranscriptView::setWidth(int width) { width_ = std::max(0, width); }

// Entries and messages can differ in length between syncs, so only the shared prefix is used.
std::size_t TranscriptView::count(const std::vector<ChatMessage>& messages) const {
  return std::min(entries_.size(), messages.size());
}

long long TranscriptView::yOffset() const {
  // The result is the lines of every message above top_ plus topLine_. Unrendered messages
  // contribute estimates, so the value can shift when they render.
  long long offset = topLine_;
  for (std::size_t i = 0; i < top_ && i < entries_.size(); ++i) offset += entries_[i].lines;
  return offset;
}

void TranscriptView::setLines(Entry& entry, int lines) {
  // total_ stays the sum of all entry line counts only because every count change goes through
  // here.
  total_ += lines - entry.lines;
  entry.lines = lines;
}

// A label, the text's lines with those that wrap, and the blank line after it. Only the
// total and the scroll position use it, until the message is rendered.
int TranscriptView::estimate(const Entry& entry) const {
  // For renderWidth_ 80 the width is 76, so 300 bytes with 2 line breaks give 2 + 2 + 1 + 3 = 8
  // lines. The floor of 8 bounds the divisor, and the result is capped at a quarter of int's
  // range.
  const long long width = std::max(renderWidth_ - 4, 8);
  const long long lines = 2 + entry.breaks + 1 + static_cast<long long>(entry.bytes) / width;
  return static_cast<int>(std::min<long long>(lines, std::numeric_limits<int>::max() / 4));
}

void TranscriptView::take(Entry& entry, const ChatMessage& message) {
  // The content changed, so any rendered text is dropped and the count falls back to an estimate.
  drop(entry);
  entry.revision = message.revision;
  entry.bytes = clamp32(message.content.size());
  entry.breaks = clamp32(static_cast<std::size_t>(std::count(message.content.begin(), message.content.end(), '\n')));
  setLines(entry, estimate(entry));
}

void TranscriptView::drop(Entry& entry) {
  if (entry.slot < 0) return;
  Block& block = blocks_[static_cast<std::size_t>(entry.slot)];
  cachedBytes_ -= block.bytes;
  --cachedCount_;
  // Resetting the block releases its lines, and the slot goes onto the free list for reuse.
  block = Block{};
  freeSlots_.push_back(entry.slot);
  entry.slot = -1;
}

// The returned reference stays valid only until the next ensure, because taking a new slot can
// grow blocks_ and move every block.
const TranscriptView::Block& TranscriptView::ensure(const std::vector<ChatMessage>& messages, std::size_t index) {
  Entry& entry = entries_[index];
  if (entry.slot >= 0) {
    Block& block = blocks_[static_cast<std::size_t>(entry.slot)];
    block.used = epoch_;
    return block;
  }
  const ChatMessage& message = messages[index];
  const std::string text =
      style::carryStyles(renderMessage(message.role, message.content, renderWidth_, message.format));
  Block block;
  block.entry = index;
  block.used = epoch_;
  for (std::string_view line : style::splitLines(text)) {
    block.lines.emplace_back(line);
    // Each line is charged its string object's size as well, so many short lines still count
    // against the cache.
    block.bytes += line.size() + sizeof(std::string);
  }
  ++renders_;
  entry.revision = message.revision;
  // The real line count replaces the estimate, and setLines corrects total_ by the difference.
  setLines(entry, static_cast<int>(block.lines.size()));
  if (freeSlots_.empty()) {
    freeSlots_.push_back(static_cast<std::int32_t>(blocks_.size()));
    blocks_.emplace_back();
  }
  entry.slot = freeSlots_.back();
  freeSlots_.pop_back();
  cachedBytes_ += block.bytes;
  ++cachedCount_;
  Block& stored = blocks_[static_cast<std::size_t>(entry.slot)];
  stored = std::move(block);
  // Eviction runs after storing. The new block is marked used in this epoch, so it is never the
  // one dropped.
  evict();
  return stored;
}

// Drops the least recently needed messages until the cache fits, never one the current
// operation needed (those in view among them).
void TranscriptView::evict() {
  while (cachedBytes_ > kCacheBytes) {
    Block* oldest = nullptr;
    for (Block& block : blocks_) {
      if (block.lines.empty() || block.used == epoch_) continue;
      if (oldest == nullptr || block.used < oldest->used) oldest = &block;
    }
    // When every cached block was used in this epoch, the cache stays over budget rather than
    // dropping lines the view still needs.
    if (oldest == nullptr) return;
    drop(entries_[oldest->entry]);
  }
}

void TranscriptView::sync(std::vector<ChatMessage>& messages, std::uint64_t& lastRevision, int renderWidth,
                          bool toBottom) {
  ++epoch_;
  synced_ = true;
  renderWidth = std::max(renderWidth, 1);
  // A new width invalidates all rendered text, so every count returns to an estimate at that
  // width.
  if (renderWidth != renderWidth_) {
    renderWidth_ = renderWidth;
    for (Entry& entry : entries_) {
      drop(entry);
      setLines(entry, estimate(entry));
    }
  }
  const std::size_t n = messages.size();
  if (entries_.size() > n) {
    for (std::size_t i = n; i < entries_.size(); ++i) {
      drop(entries_[i]);
      // drop leaves entry.lines alone, so total_ is reduced here before the entries are cut off.
      total_ -= entries_[i].lines;
    }
    entries_.resize(n);
  }
  const std::size_t kept = entries_.size();
  // A conversation opened at once takes exactly its own size; later entries come a few at
  // a time.
  if (n > entries_.capacity()) entries_.reserve(std::max(n, kept * 2));
  for (std::size_t i = 0; i < n; ++i) {
    ChatMessage& message = messages[i];
    // A message without a revision takes the next number from lastRevision, which the caller keeps
    // between syncs. An entry whose stored revision differs is re-estimated by take.
    if (message.revision == 0) message.revision = ++lastRevision;
    if (i < kept) {
      if (entries_[i].revision != message.revision) take(entries_[i], message);
    } else {
      take(entries_.emplace_back(), message);
    }
  }
  // The list shrank below the position, so top_ points past the end. settle then finds the view
  // short and moves to the bottom.
  if (top_ > n) {
    top_ = n;
    topLine_ = 0;
  }
  // refreshTranscript passes toBottom to follow new output. Otherwise the position is kept unless
  // the view can no longer be filled.
  if (toBottom) {
    bottom(messages);
  } else {
    settle(messages);
  }
}

// Returns whether the view holds exactly height_ lines.
bool TranscriptView::fill(const std::vector<ChatMessage>& messages) {
  visible_.clear();
  const std::size_t n = count(messages);
  if (n == 0) {
    // With no messages, one line rendered from an empty list fills the view when there is room.
    // Before the first sync the view counts as full and at the bottom, so settle leaves it alone.
    if (synced_ && height_ > 0) visible_.push_back(renderMessages({}, std::max(renderWidth_, 1)));
    atBottom_ = !synced_ || height_ >= 1;
    return static_cast<int>(visible_.size()) == height_ || !synced_;
  }
  std::size_t i = std::min(top_, n);
  std::size_t line = static_cast<std::size_t>(std::max(topLine_, 0));
  while (static_cast<int>(visible_.size()) < height_ && i < n) {
    const Block& block = ensure(messages, i);
    for (; line < block.lines.size() && static_cast<int>(visible_.size()) < height_; ++line) {
      visible_.push_back(block.lines[line]);
    }
    if (line >= block.lines.size()) {
      ++i;
      line = 0;
    }
  }
  // At the bottom means the loop ran past the last message, so nothing remains below the view.
  atBottom_ = i >= n;
  return static_cast<int>(visible_.size()) == height_;
}

void TranscriptView::settle(const std::vector<ChatMessage>& messages) {
  // A view that is not full is positioned too far down, so it is moved to the bottom unless
  // atTop() holds.
  if (!fill(messages) && !atTop()) bottom(messages);
}

void TranscriptView::bottom(const std::vector<ChatMessage>& messages) {
  const std::size_t n = count(messages);
  int need = height_;
  top_ = 0;
  topLine_ = 0;
  // With height 0, top_ lies past every message, so nothing is rendered.
  if (height_ == 0) top_ = n;
  for (std::size_t i = n; i > 0 && need > 0; --i) {
    const int lines = static_cast<int>(ensure(messages, i - 1).lines.size());
    if (lines >= need) {
      top_ = i - 1;
      topLine_ = lines - need;
      break;
    }
    need -= lines;
  }
  fill(messages);
}

void TranscriptView::setHeight(const std::vector<ChatMessage>& messages, int height) {
  ++epoch_;
  height_ = std::max(0, height);
  settle(messages);
}

void TranscriptView::gotoTop(const std::vector<ChatMessage>& messages) {
  ++epoch_;
  top_ = 0;
  topLine_ = 0;
  settle(messages);
}

void TranscriptView::gotoBottom(const std::vector<ChatMessage>& messages) {
  ++epoch_;
  bottom(messages);
}

void TranscriptView::scroll(const std::vector<ChatMessage>& messages, int lines) {
  ++epoch_;
  const std::size_t n = count(messages);
  std::size_t i = std::min(top_, n);
  // The offset is counted from the top of message top_. Moving forward steps over whole messages,
  // and moving back borrows lines from earlier ones. With topLine_ 1 and a scroll of -3, line
  // becomes -2, then adding a previous 5-line message gives 3.
  long long line = static_cast<long long>(topLine_) + lines;
  if (lines > 0) {
    while (i < n) {
      const long long size = static_cast<long long>(ensure(messages, i).lines.size());
      if (line < size) break;
      line -= size;
      ++i;
    }
    // Scrolling past the last message leaves an unfilled view, which settle pulls back to the
    // bottom.
    if (i >= n) line = 0;
  } else {
    while (line < 0) {
      if (i == 0) {
        line = 0;
        break;
      }
      --i;
      line += static_cast<long long>(ensure(messages, i).lines.size());
    }
  }
  top_ = i;
  topLine_ = static_cast<int>(line);
  settle(messages);
}

void TranscriptView::handleKey(const std::vector<ChatMessage>& messages, const tui::KeyMsg& key) {
  // Pasted text is ignored rather than scrolling.
  if (key.isPaste()) return;
  const std::string name = key.name();
  const int page = std::max(1, height_);
  const int half = std::max(1, height_ / 2);
  if (name == "up") {
    scroll(messages, -1);
  } else if (name == "down") {
    scroll(messages, 1);
  } else if (name == "pgup") {
    scroll(messages, -page);
  } else if (name == "pgdown") {
    scroll(messages, page);
  } else if (name == "ctrl+u") {
    scroll(messages, -half);
  } else if (name == "ctrl+d") {
    scroll(messages, half);
  } else if (name == "home") {
    gotoTop(messages);
  } else if (name == "end") {
    gotoBottom(messages);
  }
}

std::string TranscriptView::view() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i) out.push_back('\n');
    // Rows past visible_ stay blank, so the output always has height_ rows.
    if (i >= static_cast<int>(visible_.size())) continue;
    const std::string& line = visible_[static_cast<std::size_t>(i)];
    // A line no longer in bytes than the width is taken as fitting, and only longer lines are
    // measured.
    if (static_cast<int>(line.size()) > width_ && style::displayWidth(line) > width_) {
      out += style::truncate(line, width_);
    } else {
      out += line;
    }
  }
  return out;
}

// Four columns are set aside, with at least one column left for text.
int transcriptWidth(const TuiModel& m) { return std::max(m.width - 4, 1); }

// Keeps the scroll position, while refreshTranscript below jumps to the newest lines.
void renderTranscript(TuiModel& m) { m.viewport.sync(m.messages, m.lastRevision, transcriptWidth(m), false); }

void refreshTranscript(TuiModel& m) { m.viewport.sync(m.messages, m.lastRevision, transcriptWidth(m), true); }

void scrollTranscript(TuiModel& m, const tui::Msg& msg) {
  // Messages other than keys are ignored.
  if (const auto* key = msg.as<tui::KeyMsg>()) m.viewport.handleKey(m.messages, *key);
}

}  // namespace chat
