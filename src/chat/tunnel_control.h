#pragma once
// The chat's own tool tunnel: the "/tunnel" commands, the check for a running
// background service when the chat opens, the command that builds and starts
// the tunnel, and what the tunnel messages do in the update loop.
//
// Each start carries a tag (TunnelState::startTag); only the start with the
// latest tag may become the running tunnel, so a tunnel started for a tool set
// the user has changed since is dropped before it runs. The tunnel itself runs
// in a command of the runtime (TunnelStartedMsg::run), issued once its start is
// kept: the runtime owns that thread and stops and joins it when the program
// ends. That thread also owns the tunnel's logger and with it the log file; the
// screen only cancels and lets go of its own reference, so the file is closed
// once the thread has written its last line.
//
// Everything here except the commands' work runs on the update thread.
#include "chat/model.h"
#include "service/manager.h"
#include "tui/cmd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace chat {

// Said when the background service runs too (U+26A0 U+FE0F and one space).
extern const std::string_view kDaemonWarning;

// Carries out "/tunnel" or a "/tunnel ..." command; `lower` is the trimmed,
// lower-cased input. Replies appear as assistant messages.
tui::Cmd handleTunnelCommand(TuiModel& m, const std::string& lower);

tui::Cmd handleTunnelStatus(TuiModel& m);
tui::Cmd handleTunnelOn(TuiModel& m);
tui::Cmd handleTunnelOff(TuiModel& m);
// `tool` is "filesystem" or "terminal".
tui::Cmd handleTunnelToolToggle(TuiModel& m, std::string_view tool, bool on);

// Applies a tunnel message (start request, started, stopped, error, daemon
// status): the command to issue, and whether the message goes on to the update
// loop's common tail. Nothing when `msg` is none of them.
std::optional<Handled> updateTunnel(TuiModel& m, tui::Msg& msg);

// Yields DaemonStatusMsg: whether the background tunnel service runs (false
// when there is no service manager or its status is unknown). `newManager`
// is the service manager's factory; tests hand in their own.
using ManagerFactory = std::function<base::Result<std::unique_ptr<service::Manager>>()>;
tui::Cmd checkDaemonCmd(ManagerFactory newManager = service::newManager);

// Builds the tunnel for the model's wanted tools and instance (a copy is
// taken now) and yields TunnelStartedMsg with the current start tag, or
// TunnelErrorMsg. Nothing runs until the started message's `run` is issued.
tui::Cmd startTunnelCmd(const TuiModel& m);

}  // namespace chat
