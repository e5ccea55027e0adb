#pragma once
// The chat's "/tunnel" commands and the tunnel messages of the update loop. Until the
// in-chat tunnel is built, every "/tunnel" command and the start request of --filesystem
// and --terminal answer that it is not available, and point to `tunnel connect`.
#include "chat/model.h"
#include "tui/cmd.h"

#include <string>

namespace chat {

// The reply while the in-chat tunnel is not available.
extern const std::string_view kTunnelUnavailable;

// Carries out "/tunnel" or a "/tunnel ..." command; `lower` is the trimmed, lower-cased
// input.
tui::Cmd handleTunnelCommand(TuiModel& m, const std::string& lower);

// Applies a tunnel message (start request, started, stopped, error, daemon status). False
// when `msg` is none of them. Sets `finished` when the message must not go on to the
// update loop's common tail.
bool updateTunnel(TuiModel& m, tui::Msg& msg, tui::Cmd& cmd, bool& finished);

}  // namespace chat
