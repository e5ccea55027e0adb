/*
 * Opens the chat input in the user's editor and takes the result back. composeInEditor writes the
 * input to a private temporary file, sets m.composing and returns a command that runs the editor
 * and reports an EditorDoneMsg. editorDone clears the flag and, on success, replaces the input.
 * While the flag is set, further requests do nothing.
 */
#include "chat/compose.h"

#include "base/file_io.h"
#include "base/process.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/styles.h"
#include "chat/transcript.h"
#include "chat/transfer.h"
#include "chat/view.h"
#include "term/editor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace chat {
namespace {

// A new private file holding `text`; its path, or an error.
base::Result<std::string> tempFileWith(const std::string& text) {
  const char* dir = std::getenv("TMPDIR");
  // mkstemps fills in the six X's and keeps the three-character .md suffix. An unset or empty
  // TMPDIR falls back to /tmp.
  std::string path = fmt::format("{}/tesmiro-chat-XXXXXX.md", dir != nullptr && *dir != '\0' ? dir : "/tmp");
  const int fd = ::mkstemps(path.data(), 3);  // created with permission 0600
  if (fd < 0) return base::fail(base::Errc::io, fmt::format("temporary file: {}", base::errnoText(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // Retries when interrupted and continues after partial writes until every byte is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved because close and unlink may change it; the half-written file is removed.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::fail(base::Errc::io, fmt::format("{}: {}", path, base::errnoText(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

}  // namespace

tui::Cmd composeInEditor(TuiModel& m) {
  if (m.composing) return {};
  auto file = tempFileWith(m.input.value());
  if (!file) {
    addNotice(m, "Could not open the editor: " + file.error().message);
    return {};
  }
  m.composing = true;
  // Path and editor are captured by value because the command runs after this call returns. The
  // file is unlinked on every outcome.
  return tui::Cmd::exec([path = *file, editor = term::preferredEditor()]() -> tui::Msg {
    EditorDoneMsg done;
    auto ran = term::editFile(editor, path);
    if (!ran) {
      done.notice =
          fmt::format("Could not start the editor ({}): {}. The input is unchanged.", editor, ran.error().message);
    } else if (*ran != 0) {
      done.notice = fmt::format("The editor ({}) exited with status {}. The input is unchanged.", editor, *ran);
    } else if (auto contents = base::readFile(path); !contents || !*contents) {
      done.notice = fmt::format("Could not read the edited text: {}. The input is unchanged.",
                                contents ? "the file is gone" : contents.error().message);
    } else {
      done.ok = true;
      done.text = std::move((*contents)->data);
      // Only one final line feed is dropped.
      if (done.text.ends_with('\n')) done.text.pop_back();
    }
    ::unlink(path.c_str());
    return done;
  });
}

void editorDone(TuiModel& m, const EditorDoneMsg& done) {
  m.composing = false;
  // On failure the input stays as it was and only the notice is shown.
  if (!done.ok) {
    addNotice(m, done.notice);
    return;
  }
  m.input.setValue(done.text);
  m.input.moveToEnd();
  recalcLayout(m);
}

}  // namespace chat
