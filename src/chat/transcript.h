#pragma once
// The transcript as the viewport shows it. Only what fills the window is rendered: opening
// a long conversation renders the messages at its bottom, scrolling renders the messages it
// reaches, a new width renders the messages in view again and leaves the others stale. The
// lines of every other message count by an estimate until they are rendered; the scroll
// position is kept as a message and a line within it, so correcting an estimate never moves
// what is in view. Rendered messages are kept in a cache of bounded size (the ones in view
// always stay), so memory is the conversation plus about a screen of rendered text.
//
// What the window shows is exactly what the whole transcript rendered at once would show at
// the same scroll position. A message is rendered again when its revision (markChanged) or
// the width changed. UI thread only.
#include "tui/msg.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chat {

struct ChatMessage;
struct TuiModel;

class TranscriptView {
 public:
  explicit TranscriptView(int width = 80, int height = 24);

  int width() const { return width_; }
  int height() const { return height_; }
  // Lines wider than `width` cells are cut when shown; they are rendered at the width sync
  // was given.
  void setWidth(int width);

  // Exactly height() lines joined by line feeds.
  std::string view() const;
  bool atTop() const { return top_ == 0 && topLine_ == 0; }
  bool atBottom() const { return atBottom_; }
  // The lines of the whole transcript and those above the window; messages not rendered at
  // the current width count by an estimate.
  long long totalLines() const { return total_; }
  long long yOffset() const;

  // Takes in what changed in `messages` since the last call: appended and removed messages
  // and those whose revision moved on (an entry without a revision gets one from
  // `lastRevision`), all of them when `renderWidth` changed. Then keeps the scroll position
  // (toBottom false) or goes to the bottom.
  void sync(std::vector<ChatMessage>& messages, std::uint64_t& lastRevision, int renderWidth, bool toBottom);

  // These render what comes into view from `messages`, the list sync last saw.
  void setHeight(const std::vector<ChatMessage>& messages, int height);
  void gotoTop(const std::vector<ChatMessage>& messages);
  void gotoBottom(const std::vector<ChatMessage>& messages);
  // Down by `lines`, up when negative, within the transcript.
  void scroll(const std::vector<ChatMessage>& messages, int lines);
  // "up"/"down" one line, "pgup"/"pgdown" a page, "ctrl+u"/"ctrl+d" half a page,
  // "home"/"end" to the top and the bottom; pasted text and other keys do nothing.
  void handleKey(const std::vector<ChatMessage>& messages, const tui::KeyMsg& key);

  // Messages rendered so far, and what the cache holds now.
  std::uint64_t renders() const { return renders_; }
  std::size_t cachedMessages() const { return cachedCount_; }
  std::size_t cachedBytes() const { return cachedBytes_; }

 private:
  struct Entry {
    std::uint64_t revision = 0;  // of the message it was last taken from
    std::uint32_t bytes = 0;     // the message's size and line feeds, for an estimate
    std::uint32_t breaks = 0;
    std::int32_t lines = 0;  // exact once rendered at the current width (also after eviction), else an estimate
    std::int32_t slot = -1;  // its rendered lines in blocks_, or -1
  };
  struct Block {
    std::size_t entry = 0;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t used = 0;  // the operation that last needed it
  };

  std::size_t count(const std::vector<ChatMessage>& messages) const;
  void take(Entry& entry, const ChatMessage& message);
  int estimate(const Entry& entry) const;
  void setLines(Entry& entry, int lines);
  const Block& ensure(const std::vector<ChatMessage>& messages, std::size_t index);
  void drop(Entry& entry);
  void evict();
  // Fills the window from the scroll position; at the end of the transcript with room to
  // spare, moves to the bottom.
  void settle(const std::vector<ChatMessage>& messages);
  bool fill(const std::vector<ChatMessage>& messages);
  void bottom(const std::vector<ChatMessage>& messages);

  int width_;
  int height_;
  int renderWidth_ = -1;
  bool synced_ = false;
  std::vector<Entry> entries_;
  long long total_ = 0;
  // The first line in view: line topLine_ of entry top_ (top_ == entries_.size() only in a
  // window of no rows at the bottom).
  std::size_t top_ = 0;
  int topLine_ = 0;
  bool atBottom_ = true;
  std::vector<std::string> visible_;  // the lines in view, at most height_
  std::vector<Block> blocks_;
  std::vector<std::int32_t> freeSlots_;
  std::size_t cachedBytes_ = 0;
  std::size_t cachedCount_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t renders_ = 0;
};

// The transcript width: W - 4, at least 1.
int transcriptWidth(const TuiModel& m);
// Takes the messages' changes into the viewport at transcriptWidth, keeping the scroll
// position where it can.
void renderTranscript(TuiModel& m);
// renderTranscript, then to the bottom.
void refreshTranscript(TuiModel& m);
// The viewport's own keys (the update loop's common tail).
void scrollTranscript(TuiModel& m, const tui::Msg& msg);

}  // namespace chat
