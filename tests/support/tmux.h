#pragma once
// A real terminal for screen tests: one tmux server on a private socket running one
// window, driven with keys and read back as text. The server is killed when the session
// object goes away. Every wait is bounded.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class TmuxSession {
 public:
  // A private socket named after `name` and this process.
  explicit TmuxSession(const std::string& name);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // True when tmux can be run at all.
  static bool available();

  // Starts `script` with `sh -c` in a detached window of `width` x `height` cells.
  bool start(const std::string& script, int width = 100, int height = 30);

  // Types `text` literally.
  void type(std::string_view text);
  // Presses keys by tmux name: "Enter", "C-c", "M-Enter", "Up", "Escape", "BTab".
  void keys(const std::vector<std::string>& names);
  // Pastes `text` as a bracketed paste, the way a terminal pastes the clipboard.
  void paste(const std::string& text);
  void resize(int width, int height);
  // A tmux format evaluated for the window, e.g. "#{alternate_on} #{cursor_flag}".
  std::string display(const std::string& format);

  // Runs any tmux command against this session's server and returns its output:
  // {"show-buffer"}, {"set-option", "-g", "set-clipboard", "on"}.
  std::string command(std::vector<std::string> args) { return run(std::move(args)); }

  // The visible screen, one line per row.
  std::string screen();
  // The visible screen with colours and attributes as escape sequences.
  std::string screenWithStyles();

  // Polls the screen until `pred` holds or `timeout` passes; `last()` is the screen seen.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool waitForText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  const std::string& last() const { return last_; }

 private:
  std::string run(std::vector<std::string> args, int* status = nullptr);

  std::string socket_;
  std::string last_;
  bool started_ = false;
};

}  // namespace support
