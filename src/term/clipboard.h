#pragma once
// Getting text to the user's clipboard and telling the user something happened, from a
// program that may run inside tmux or screen, or on another machine over ssh.
//
// The choices are pure functions of what the caller found out (environment, tmux options,
// installed programs), so they can be checked without a display; the escapes are plain
// byte strings the caller writes to the terminal between frames.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace term {

// What sits between this program and the real terminal.
enum class Multiplexer { none, tmux, screen };

// How an escape for the outer terminal is wrapped.
enum class EscapeWrap {
  none,    // sent as it is (no multiplexer, or tmux with set-clipboard on)
  tmux,    // tmux's passthrough: ESC P tmux; <escape, ESC doubled> ESC \ .
  screen,  // screen's passthrough: the escape cut into DCS pieces screen hands on
};

// What the environment says about the place the program runs in.
struct TerminalPlace {
  Multiplexer multiplexer = Multiplexer::none;
  bool wayland = false;     // WAYLAND_DISPLAY is set
  bool x11 = false;         // DISPLAY is set
  bool ssh = false;         // SSH_CONNECTION or SSH_TTY is set
  std::string termProgram;  // TERM_PROGRAM
  std::string term;         // TERM
  std::string vteVersion;   // VTE_VERSION
};

// Reads the variables above from this process's environment.
TerminalPlace placeFromEnvironment();

// tmux's answers about the options that matter; both false outside tmux or when tmux
// could not be asked.
struct TmuxClipboardOptions {
  bool setClipboardOn = false;  // show-options -gqv set-clipboard is "on"
  bool passthroughOn = false;   // show-options -pqv allow-passthrough is "on" or "all"
};

// Asks the tmux server this program runs under (bounded; off on any failure).
TmuxClipboardOptions askTmux();

struct ClipboardChoice {
  // Non-empty: run this program with the text on its standard input.
  std::vector<std::string> program;
  // Otherwise: the clipboard escape, wrapped like this.
  EscapeWrap wrap = EscapeWrap::none;
  // The escape goes to tmux plainly although its set-clipboard is off: say so.
  bool tmuxClipboardOff = false;
};

// A clipboard program when one can reach the user's display (wl-copy with Wayland, else
// xclip or xsel with X; never over ssh, where the display is the remote one), otherwise
// the escape: inside tmux plain when set-clipboard is on, else through tmux's passthrough
// when that is on, else plain with tmuxClipboardOff; inside screen through its passthrough.
// `installed` tells whether a program can be found by name.
ClipboardChoice chooseClipboard(const TerminalPlace& place, const TmuxClipboardOptions& tmux,
                                const std::function<bool(std::string_view)>& installed);

// The OSC 52 escape that sets the clipboard to `text` (base64), wrapped as asked.
std::string clipboardEscape(std::string_view text, EscapeWrap wrap);

// Wraps any escape for the outer terminal.
std::string wrapEscape(std::string_view escape, EscapeWrap wrap);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// How a terminal is told to show a desktop notification.
enum class NotifyKind {
  bell,    // BEL: the terminal marks the window or tab
  osc9,    // ESC ] 9 ; text BEL
  osc777,  // ESC ] 777 ; notify ; title ; text BEL
};

// The terminals known to show OSC 9 or OSC 777 notifications, by TERM_PROGRAM, TERM and
// VTE_VERSION; the bell for every other one. Inside tmux the bell unless its passthrough
// is on; inside screen the bell.
NotifyKind notifyKindFor(const TerminalPlace& place, const TmuxClipboardOptions& tmux);

// The bytes that notify with `kind`, wrapped for the multiplexer when passthrough is used.
// Control characters in title and body are dropped so they cannot end the escape early.
std::string notificationEscape(NotifyKind kind, EscapeWrap wrap, std::string_view title, std::string_view body);

}  // namespace term
