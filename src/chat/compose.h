#pragma once
// Ctrl+G: writing the message in the user's editor ($VISUAL, else $EDITOR, else vi). The
// input goes into a private temporary file, the screen hands the terminal to the editor
// (the chat keeps applying stream messages meanwhile, drawing nothing), and the file's
// text comes back as the input, not sent. An editor that fails leaves the input as it was.
#include "chat/model.h"
#include "tui/cmd.h"

#include <string>

namespace chat {

// The editor returned.
struct EditorDoneMsg {
  bool ok = false;
  std::string text;    // ok: the file's text, one trailing line feed dropped
  std::string notice;  // not ok: what went wrong
};

// Opens the editor on the current input; nothing while it is already open.
tui::Cmd composeInEditor(TuiModel& m);

// Takes the editor's text into the input, or shows why not.
void editorDone(TuiModel& m, const EditorDoneMsg& done);

}  // namespace chat
