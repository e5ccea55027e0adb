/*
 * Appends the chat's own entries, either a local assistant reply or a notice, and re-renders the
 * transcript after each so the new entry shows at once.
 */
#include "chat/notices.h"

#include "chat/transcript.h"

namespace chat {

void replyAsAssistant(TuiModel& m, std::string text, ChatMessage::Format format) {
  ChatMessage reply{"assistant", std::move(text)};
  reply.format = format;
  reply.local = true;
  m.messages.push_back(std::move(reply));
  m.input.reset();
  refreshTranscript(m);
}

void addNotice(TuiModel& m, std::string text) {
  // Notice text has its NUL bytes dropped.
  m.messages.push_back(ChatMessage{std::string(kNoticeRole), withoutNul(std::move(text))});
  refreshTranscript(m);
}

}  // namespace chat
