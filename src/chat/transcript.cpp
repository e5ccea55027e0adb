#include "chat/transcript.h"

#include "chat/view.h"

#include <algorithm>

namespace chat {
namespace {

std::string joinLines(const std::vector<RenderedMessage>& entries, std::size_t from) {
  std::size_t size = 0;
  for (std::size_t i = from; i < entries.size(); ++i) size += entries[i].text.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (i > from) out.push_back('\n');
    out += entries[i].text;
  }
  return out;
}

int countLines(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

void fillEntry(RenderedMessage& entry, const ChatMessage& message, int width) {
  entry.revision = message.revision;
  entry.text = renderMessage(message.role, message.content, width, message.format);
  entry.lines = countLines(entry.text);
}

}  // namespace

int transcriptWidth(const TuiModel& m) { return std::max(m.width - 4, 1); }

void renderTranscript(TuiModel& m) {
  const int width = transcriptWidth(m);
  TranscriptCache& cache = m.transcript;
  std::vector<RenderedMessage>& entries = cache.entries;
  std::vector<ChatMessage>& messages = m.messages;

  if (messages.empty()) {
    entries.clear();
    cache.width = width;
    m.viewport.setContent(renderMessages(messages, width));
    return;
  }
  // An entry the transcript has not seen gets its first revision, which no rendering has.
  for (ChatMessage& message : messages) {
    if (message.revision == 0) markChanged(m, message);
  }
  if (cache.width != width || entries.empty()) {
    // Everything again: a new width, or the first messages after the hint.
    entries.assign(messages.size(), RenderedMessage{});
    for (std::size_t i = 0; i < messages.size(); ++i) fillEntry(entries[i], messages[i], width);
    cache.width = width;
    m.viewport.setContent(joinLines(entries, 0));
    return;
  }

  // The first message whose revision differs from the one rendered.
  const std::size_t common = std::min(entries.size(), messages.size());
  std::size_t first = 0;
  while (first < common && entries[first].revision == messages[first].revision) ++first;
  if (first == messages.size() && first == entries.size()) return;  // nothing changed

  const std::size_t oldCount = entries.size();
  entries.resize(messages.size());
  for (std::size_t i = first; i < messages.size(); ++i) {
    // Past the first change, an entry whose message is unchanged keeps its rendering.
    if (i < oldCount && i > first && entries[i].revision == messages[i].revision) continue;
    fillEntry(entries[i], messages[i], width);
  }
  if (first == messages.size()) {
    // Only removals at the end: the remaining text is already in place.
    m.viewport.setContent(joinLines(entries, 0));
    return;
  }
  int line = 0;
  for (std::size_t i = 0; i < first; ++i) line += entries[i].lines;
  m.viewport.setContentFrom(line, joinLines(entries, first));
}

void refreshTranscript(TuiModel& m) {
  renderTranscript(m);
  m.viewport.gotoBottom();
}

}  // namespace chat
