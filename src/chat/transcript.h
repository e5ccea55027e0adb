#pragma once
// The transcript in the viewport, rendered message by message and cached (TuiModel's
// `transcript`), so that a streamed chunk renders one message again, not the conversation.
// An entry is rendered again when its revision (markChanged) or the width changed. UI
// thread only.
#include "chat/model.h"

namespace chat {

// The transcript width: W - 4, at least 1.
int transcriptWidth(const TuiModel& m);
// Puts the transcript, rendered at transcriptWidth, into the viewport, keeping the scroll
// position where it can. Only messages whose revision or width changed since the last call
// are rendered again, and only the viewport lines from the first changed message on are
// replaced. Entries that have no revision yet get one.
void renderTranscript(TuiModel& m);
// renderTranscript, then scrolls to the bottom.
void refreshTranscript(TuiModel& m);

}  // namespace chat
