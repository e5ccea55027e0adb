#pragma once
// How the chat answers on its own (slash commands, the in-chat tunnel): a message in the
// assistant's name. UI thread only.
#include "chat/model.h"

#include <string>

namespace chat {

// Appends a message with role "assistant" and `text` (drawn as `format`), marked as the
// chat's own answer (not part of the conversation: /copy and /export skip it), empties the
// input and refreshes the transcript.
void replyAsAssistant(TuiModel& m, std::string text, ChatMessage::Format format = ChatMessage::Format::markdown);

// Appends a notice (what /copy, /export, the editor and the resume list report) and
// refreshes the transcript.
void addNotice(TuiModel& m, std::string text);

}  // namespace chat
