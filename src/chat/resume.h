#pragma once
// Coming back to a conversation. The chat records each completed exchange in the local
// list of conversations (chats.yaml); `chat --resume` opens that list over the screen:
// typing filters it, Up and Down choose, Enter resumes the chosen conversation as
// --context would (a conversation that no longer exists on the server is dropped from the
// list, which stays open), Esc starts a new conversation.
#include "chat/model.h"
#include "config/chats.h"
#include "tui/cmd.h"

#include <string>
#include <vector>

namespace chat {

// The list of `entries` (newest first) opened over the screen; closed when empty.
void openResumePicker(TuiModel& m, const std::vector<config::ChatEntry>& entries);

// The choices the filter lets through (case-insensitive, in the title or the id).
std::vector<const ResumeChoice*> visibleChoices(const ResumePicker& picker);

// A chosen conversation was looked up.
struct ResumeOpenedMsg {
  std::string contextID;
  bool valid = false;
  bool gone = false;  // the server no longer knows it
  std::string error;  // not valid: why
  std::vector<ChatMessage> messages;
  std::string fetchError;  // valid, but its messages could not be fetched
};

// A key while the list is open; every key is used up.
tui::Cmd resumePickerKey(TuiModel& m, const tui::KeyMsg& key);
void resumeOpened(TuiModel& m, ResumeOpenedMsg& opened);

// The screen while the list is open: header, the list, and its key help.
std::string renderResumePicker(const TuiModel& m);

// After a completed exchange: records the conversation in the list (off the update
// thread) when recording is on and the conversation has an id.
tui::Cmd recordExchange(const TuiModel& m);

// The first line of the conversation's first user message, as the list shows it.
std::string conversationTitle(const std::vector<ChatMessage>& messages);

}  // namespace chat
