/*
 * Answers every "/tunnel" command and the start request with the same not-available reply, and
 * takes the other tunnel messages, recording the daemon status and cancelling any started tunnel
 * so that none runs.
 */
#include "chat/tunnel_commands.h"

#include "chat/submit.h"
#include "chat/view.h"

namespace chat {

const std::string_view kTunnelUnavailable =
    "The in-chat tunnel is not available yet. Run `tesmiro-assistant tunnel connect` in another terminal "
    "to let the assistant use local tools.";

tui::Cmd handleTunnelCommand(TuiModel& m, const std::string&) {
  replyAsAssistant(m, std::string(kTunnelUnavailable));
  return {};
}

bool updateTunnel(TuiModel& m, tui::Msg& msg, tui::Cmd&, bool& finished) {
  // Always cleared, so every tunnel message handled below goes on to the common tail.
  finished = false;
  if (msg.is<TunnelStartRequestMsg>()) {
    m.messages.push_back(ChatMessage{"assistant", std::string(kTunnelUnavailable)});
    refreshTranscript(m);
    return true;
  }
  if (const auto* d = msg.as<DaemonStatusMsg>()) {
    m.tunnel.daemonRunning = d->running;
    return true;
  }
  if (auto* started = msg.as<TunnelStartedMsg>()) {
    if (started->cancel) started->cancel();
    return true;
  }
  return msg.is<TunnelStoppedMsg>() || msg.is<TunnelErrorMsg>();
}

}  // namespace chat
