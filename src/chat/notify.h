#pragma once
// Telling the user that a slow answer is ready or that an approval waits, when they are
// looking elsewhere: the terminal reports focus in and out (asked for when the screen
// opens); until it has said anything, the user counts as away after 5 s without a key.
// The notification is OSC 9 or OSC 777 on terminals known to show them, else the bell.
#include "chat/model.h"
#include "tui/cmd.h"

#include <chrono>
#include <string>

namespace chat {

// How long without a key makes the user count as away while the focus is not known.
inline constexpr std::chrono::seconds kAwayAfter{5};

// Whether the user would miss something shown now.
bool userAway(const TuiModel& m, std::chrono::steady_clock::time_point now);

// The bytes of a notification, ready for the terminal.
struct NotificationMsg {
  std::string escape;
};

// A command that notifies with `body` when notifications are on and the user is away;
// otherwise none.
tui::Cmd notifyIfAway(const TuiModel& m, std::string body);

}  // namespace chat
