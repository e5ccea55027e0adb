/*
 * Decides whether the user is likely not watching and, if so, builds a command that works out
 * which notification the terminal supports and returns its escape bytes as a NotificationMsg. A
 * focus report, when one has arrived, decides on its own; otherwise the time since the last key
 * does.
 */
#include "chat/notify.h"

#include "term/clipboard.h"

namespace chat {

bool userAway(const TuiModel& m, std::chrono::steady_clock::time_point now) {
  switch (m.focus) {
    case Focus::focused: return false;
    case Focus::unfocused: return true;
    // With no focus report yet: a key 6 s ago counts as away, a key 4 s ago does not.
    case Focus::unknown: return now - m.lastKeyAt >= kAwayAfter;
  }
  return false;
}

tui::Cmd notifyIfAway(const TuiModel& m, std::string body) {
  if (!m.notify || !userAway(m, std::chrono::steady_clock::now())) return {};
  // The terminal and tmux are queried when the command runs, not when it is built; the body is
  // moved into it.
  return tui::Cmd::run([body = std::move(body)]() -> tui::Msg {
    const term::TerminalPlace place = term::placeFromEnvironment();
    const term::TmuxClipboardOptions tmux =
        place.multiplexer == term::Multiplexer::tmux ? term::askTmux() : term::TmuxClipboardOptions{};
    const term::NotifyKind kind = term::notifyKindFor(place, tmux);
    const term::EscapeWrap wrap =
        place.multiplexer == term::Multiplexer::tmux ? term::EscapeWrap::tmux : term::EscapeWrap::none;
    return NotificationMsg{term::notificationEscape(kind, wrap, "Tesmiro Assistant", body)};
  });
}

}  // namespace chat
