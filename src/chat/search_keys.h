#pragma once
// The keys of reverse history search (Ctrl+R): typing narrows the query, Ctrl+R looks
// further back, Backspace widens it again, Enter takes the match into the input, Esc,
// Ctrl+C and Ctrl+G give the draft back. UI thread only.
#include "chat/model.h"
#include "tui/msg.h"

namespace chat {

// One key while reverse search is on. Returns true when the key was used up; false when
// the match was accepted and the key must still be handled as an ordinary key.
bool handleSearchKey(TuiModel& m, const tui::KeyMsg& key);

}  // namespace chat
