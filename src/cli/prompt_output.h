#pragma once
// How the prompt command's text mode shows an exchange. On a pipe every byte is as
// specified. On a terminal the reply is rendered as the chat renders it (Markdown and
// charts at the terminal's width), a live status line shows what the assistant is doing
// while it works, and text that came from the server never reaches the terminal as
// control codes. `--raw` keeps the plain text (still without control codes).
#include "assistant/types.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cli {

// Where text mode writes and how.
struct TerminalOutput {
  bool stdoutTerminal = false;
  bool stderrTerminal = false;
  // Render the reply and draw the status line: standard output is a terminal and --raw
  // was not given.
  bool render = false;
  int width = 80;  // of the terminal on standard output

  // Text from the server for standard output or standard error: control characters
  // shown as pictures when that stream is a terminal, unchanged otherwise.
  std::string forStdout(std::string_view text) const;
  std::string forStderr(std::string_view text) const;
};

// Looks at standard output and error. With `render` possible it also sets the colour
// profile of the styling layer from the environment (NO_COLOR, TERM, COLORTERM), and the
// palette's light variant when COLORFGBG names a light background.
TerminalOutput detectTerminalOutput(bool raw);

// The reply as shown between "--- Response ---" and the closing line on a terminal
// `width` cells wide: the texts, each a block of its own, rendered as Markdown at
// `width`, with surrounding blank space trimmed; then, when any chart record decodes and
// has a series, an empty line and the charts drawn as the chat draws them, without the
// last line feed. Control characters in the texts are shown as pictures.
std::string renderResponse(const std::vector<std::string>& texts, const std::vector<std::string>& charts, int width);

// One live line at the bottom of the output on a terminal: spinner, the latest status
// and the seconds since the start. A thread of its own redraws it in place at most ten
// times a second; lines written through write() appear above it. Thread-safe.
class StatusLine {
 public:
  // Draws on `fd`, a terminal; the first drawing comes at the first tick.
  explicit StatusLine(int fd);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // A status as the chat names them ("working", "tool:NAME", "approved", ...); one the
  // chat does not show is ignored, so the line keeps the last one it can show.
  void setStatus(std::string status);
  // Writes `text` (whole lines) on `stream` with the line out of the way; the line comes
  // back at the next tick.
  void write(std::FILE* stream, std::string_view text);
  // Erases the line and keeps it away until show() (while a question waits for its answer).
  void hide();
  void show();
  // Erases the line for good and ends the thread.
  void stop();

  // The line's text for `status` after `elapsed`, cut to `width` - 1 cells so that it
  // never wraps. Empty for a status the chat does not show.
  static std::string render(std::string_view status, std::chrono::steady_clock::duration elapsed, int width);

 private:
  void run(std::stop_token stop);
  void eraseLocked();

  const int fd_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string status_ = "thinking";  // guarded by mu_
  bool drawn_ = false;               // guarded by mu_
  bool hidden_ = false;              // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
  std::jthread thread_;
};

// The client's progress in text mode: the lines of the console's SSE logger, byte for
// byte, with server text made safe for a terminal and written above the status line
// when there is one.
class PromptLogger final : public assistant::Logger {
 public:
  PromptLogger(const TerminalOutput& out, StatusLine* status) : out_(out), status_(status) {}
  void debug(std::string_view text) override;
  void info(std::string_view text) override;
  void warning(std::string_view text) override;
  bool debugEnabled() const override;

 private:
  void emit(std::FILE* stream, const std::string& line);
  TerminalOutput out_;
  StatusLine* status_;
};

// Approval questions in text mode. The question goes through the logger as specified;
// the answer is read from `in` (standard input, or the terminal when standard input was
// used up by the message; null denies as at end of input). While the question waits the
// status line is hidden. When the answer comes from the terminal but standard output is
// not one, the question is also shown on `echo` so that the person answering sees it.
class PromptApprovals final : public assistant::ApprovalHandler {
 public:
  PromptApprovals(std::shared_ptr<assistant::Logger> logger, std::FILE* in, std::FILE* echo, StatusLine* status)
      : logger_(std::move(logger)), in_(in), echo_(echo), status_(status) {}
  bool handleApproval(const assistant::ApprovalRequest& request) override;

 private:
  std::shared_ptr<assistant::Logger> logger_;
  std::FILE* in_;
  std::FILE* echo_;
  StatusLine* status_;
};

// The terminal of the process, opened for reading and writing ("/dev/tty"); null when
// there is none. Closed by the deleter.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
std::unique_ptr<std::FILE, FileCloser> openControllingTerminal();

}  // namespace cli
