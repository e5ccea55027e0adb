#include "chat/notices.h"

#include "chat/transcript.h"

namespace chat {

void replyAsAssistant(TuiModel& m, std::string text, ChatMessage::Format format) {
  ChatMessage reply{"assistant", std::move(text)};
  reply.format = format;
  m.messages.push_back(std::move(reply));
  m.input.reset();
  refreshTranscript(m);
}

}  // namespace chat
