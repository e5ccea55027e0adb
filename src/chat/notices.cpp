#include "chat/notices.h"

#include "chat/transcript.h"

namespace chat {

void replyAsAssistant(TuiModel& m, std::string text) {
  m.messages.push_back(ChatMessage{"assistant", std::move(text)});
  m.input.reset();
  refreshTranscript(m);
}

}  // namespace chat
