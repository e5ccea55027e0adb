#pragma once
// The chat's update loop: every message (keys, window sizes, spinner ticks, the messages of
// stream threads, approval and tunnel commands) changes the model and yields the commands
// to run next.
//
// The generation rule ties stream messages to the exchange that is current: submitting,
// steering and sending the queue start a new generation, cancelling moves it on without an
// exchange, and a stream message of another generation is dropped, except a stop function,
// which is called at once so that an abandoned exchange still stops.
#include "assistant/client.h"
#include "chat/model.h"
#include "tui/cmd.h"

namespace chat {

// UI thread only.
tui::Cmd update(TuiModel& m, tui::Msg msg);

// Submits one approval decision off the update thread. On failure the result is an
// ApprovalErrorMsg of `generation`; an approval that went through gives StatusUpdateMsg
// "working"; a denial that went through gives nothing.
tui::Cmd sendApprovalResponse(std::shared_ptr<assistant::Client> client, assistant::ApprovalRequest request,
                              bool approved, int generation);

}  // namespace chat
