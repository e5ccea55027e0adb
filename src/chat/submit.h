#pragma once
// What Enter and Alt+Enter do in the chat: idle, Enter submits (a slash command is carried
// out, anything else starts an exchange); while a reply streams, Enter queues the message
// and Alt+Enter interrupts the reply and sends the message at once (steering). The queue
// is sent as one exchange when the reply completes.
//
// Every function here runs on the update thread, changes the model and returns the
// commands to run (possibly none).
#include "base/text.h"
#include "chat/model.h"
#include "tui/cmd.h"

#include <string>
#include <string_view>

namespace chat {

using base::trimSpace;

// The text "/help" shows, followed by kMoreHelpText.
extern const std::string_view kHelpText;
extern const std::string_view kMoreHelpText;

// Submits the input: a slash command, or a new exchange with the assistant.
tui::Cmd handleSubmit(TuiModel& m);
// Enter: queues the input while a reply streams (slash commands cannot be queued; the text
// then stays in the input), otherwise handleSubmit.
tui::Cmd handleQueueOrSend(TuiModel& m);
// Sends every queued message as one exchange, joined by an empty line, with one user
// message each in the transcript. Nothing when the queue is empty.
tui::Cmd drainQueue(TuiModel& m);
// Alt+Enter while streaming: stops the running exchange, marks its reply interrupted,
// drops the queue, pending charts and unanswered approvals, and sends the input at once.
tui::Cmd handleSteer(TuiModel& m);

}  // namespace chat
