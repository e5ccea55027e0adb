#pragma once
// Running a program that takes over the terminal for a while (the user's editor), the way
// system() does: it shares our terminal and process group, and while it runs this process
// ignores SIGINT, SIGQUIT and SIGTSTP, so Ctrl+C inside the editor reaches the editor only.
// The caller hands the terminal back first (normal screen, cooked mode).
#include "base/error.h"

#include <string>
#include <vector>

namespace term {

// $VISUAL, else $EDITOR, else "vi" (empty values skipped).
std::string preferredEditor();

// Runs argv[0] (looked up on PATH) with our standard streams and waits for it. The child
// gets the default action for the three signals. Returns its exit status (128 + the signal
// number when a signal ended it), or an error when it could not be started.
base::Result<int> runOnTerminal(const std::vector<std::string>& argv);

// Opens `file` in `editor`, which may hold arguments ("code --wait"): runs
// /bin/sh -c '<editor> "$1"' sh <file>.
base::Result<int> editFile(const std::string& editor, const std::string& file);

}  // namespace term
