/*
 * Decides how to get text to the clipboard and how to notify the user, then builds the bytes for
 * it. placeFromEnvironment reads environment variables, and askTmux runs tmux to read its options.
 * chooseClipboard and notifyKindFor turn those facts into a choice without side effects.
 * clipboardEscape and notificationEscape build OSC 52, OSC 9 or OSC 777 escapes, and wrapEscape
 * fits them into tmux's or screen's passthrough. base64 encodes the clipboard text, and printable
 * strips control bytes from notification text.
 */
#include "term/clipboard.h"

#include "base/process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stop_token>

namespace term {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both read as empty, so callers test only for emptiness.
  return v != nullptr ? std::string(v) : std::string();
}

std::string firstLine(std::string_view s) {
  // When there is no line end, find_first_of gives npos and substr takes the whole string.
  const auto end = s.find_first_of("\r\n");
  return std::string(s.substr(0, end));
}

// What tmux prints for one option; empty on any failure.
std::string tmuxOption(std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = std::move(args);
  spec.env = base::currentEnvironment();
  spec.stderrTo = base::Output::discard;
  spec.captureLimit = 256;
  // A hung tmux holds the caller for about two seconds at most; a default stop_token never asks to
  // stop.
  base::ProcessResult r = base::runProcess(spec, std::stop_token{}, base::Deadline::after(std::chrono::seconds(2)));
  // A timeout, a signal or a non-zero status all count as no answer.
  if (r.end != base::ProcessEnd::exited || r.exitStatus != 0) return {};
  return firstLine(r.out);
}

// Keeps printable text only: a control character would end or break the escape.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Drops C0 controls and DEL; bytes 0x80 and above pass, so UTF-8 text stays whole.
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  return out;
}

}  // namespace

TerminalPlace placeFromEnvironment() {
  TerminalPlace p;
  // TMUX wins when both TMUX and STY are set.
  if (!env("TMUX").empty()) {
    p.multiplexer = Multiplexer::tmux;
  } else if (!env("STY").empty()) {
    p.multiplexer = Multiplexer::screen;
  }
  p.wayland = !env("WAYLAND_DISPLAY").empty();
  p.x11 = !env("DISPLAY").empty();
  p.ssh = !env("SSH_CONNECTION").empty() || !env("SSH_TTY").empty();
  p.termProgram = env("TERM_PROGRAM");
  p.term = env("TERM");
  p.vteVersion = env("VTE_VERSION");
  return p;
}

TmuxClipboardOptions askTmux() {
  TmuxClipboardOptions o;
  // Outside tmux, or with no tmux program found, nothing is run and both options stay false.
  if (env("TMUX").empty() || base::findProgram("tmux").empty()) return o;
  o.setClipboardOn = tmuxOption({"tmux", "show-options", "-gqv", "set-clipboard"}) == "on";
  // The pane's own value, else the global one it inherits.
  std::string pass = tmuxOption({"tmux", "show-options", "-pqv", "allow-passthrough"});
  // An empty pane value, whether unset or from a failed call, falls back to the global window
  // option.
  if (pass.empty()) pass = tmuxOption({"tmux", "show-options", "-gwqv", "allow-passthrough"});
  // Both 'on' and 'all' count; any other value, including empty after two failures, is off.
  o.passthroughOn = pass == "on" || pass == "all";
  return o;
}

ClipboardChoice chooseClipboard(const TerminalPlace& place, const TmuxClipboardOptions& tmux,
                                const std::function<bool(std::string_view)>& installed) {
  ClipboardChoice c;
  // Tried in order wl-copy, xclip, xsel; a display with none of them installed falls through to
  // the escape.
  if (!place.ssh) {
    if (place.wayland && installed("wl-copy")) {
      c.program = {"wl-copy"};
      return c;
    }
    if (place.x11 && installed("xclip")) {
      c.program = {"xclip", "-selection", "clipboard", "-in"};
      return c;
    }
    if (place.x11 && installed("xsel")) {
      c.program = {"xsel", "--clipboard", "--input"};
      return c;
    }
  }
  switch (place.multiplexer) {
    case Multiplexer::none: c.wrap = EscapeWrap::none; break;
    case Multiplexer::screen: c.wrap = EscapeWrap::screen; break;
    case Multiplexer::tmux:
      // set-clipboard on takes precedence over passthrough, so the escape goes unwrapped.
      if (tmux.setClipboardOn) {
        c.wrap = EscapeWrap::none;
      } else if (tmux.passthroughOn) {
        c.wrap = EscapeWrap::tmux;
      } else {
        c.wrap = EscapeWrap::none;
        // The escape still goes out plain; the flag lets the caller say so.
        c.tmuxClipboardOff = true;
      }
      break;
  }
  return c;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become 24 bits, read out as four 6-bit indices: 'foo' gives 'Zm9v'.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are zero-padded and the missing characters written as '=': 'f' gives
  // 'Zg==', 'fo' gives 'Zm8='.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string wrapEscape(std::string_view escape, EscapeWrap wrap) {
  switch (wrap) {
    case EscapeWrap::none: return std::string(escape);
    case EscapeWrap::tmux: {
      std::string out = "\x1bPtmux;";
      for (char c : escape) {
        // Every ESC inside is doubled so it is not read as the end of tmux's DCS; ST closes the
        // whole.
        if (c == '\x1b') out += '\x1b';
        out += c;
      }
      out += "\x1b\\";
      return out;
    }
    case EscapeWrap::screen: {
      // screen drops a DCS string longer than its buffer; hand the escape on in pieces.
      constexpr std::size_t kPiece = 76;
      std::string out = "\x1bP";
      for (std::size_t at = 0; at < escape.size(); at += kPiece) {
        // Each 76-byte piece is closed with ST and the next opened with ESC P, so the pieces
        // joined are the escape again.
        if (at > 0) out += "\x1b\\\x1bP";
        out += escape.substr(at, kPiece);
      }
      out += "\x1b\\";
      return out;
    }
  }
  // Reached only for a value outside the enum; the escape then goes out unwrapped.
  return std::string(escape);
}

std::string clipboardEscape(std::string_view text, EscapeWrap wrap) {
  // Selection 'c' with the base64 payload, so any bytes, newlines included, fit in the OSC: 'hi'
  // gives 'aGk='.
  return wrapEscape("\x1b]52;c;" + base64(text) + "\a", wrap);
}

NotifyKind notifyKindFor(const TerminalPlace& place, const TmuxClipboardOptions& tmux) {
  // These two cases give the bell before any terminal name is looked at.
  if (place.multiplexer == Multiplexer::screen) return NotifyKind::bell;
  if (place.multiplexer == Multiplexer::tmux && !tmux.passthroughOn) return NotifyKind::bell;
  // TERM_PROGRAM first: it names the terminal application itself.
  static constexpr std::pair<std::string_view, NotifyKind> kByProgram[] = {
      {"iTerm.app", NotifyKind::osc9},
      {"WezTerm", NotifyKind::osc9},
      {"ghostty", NotifyKind::osc9},
  };
  static constexpr std::pair<std::string_view, NotifyKind> kByTerm[] = {
      {"xterm-kitty", NotifyKind::osc9},    {"xterm-ghostty", NotifyKind::osc9},
      {"foot", NotifyKind::osc777},         {"foot-extra", NotifyKind::osc777},
      {"rxvt-unicode", NotifyKind::osc777}, {"rxvt-unicode-256color", NotifyKind::osc777},
  };
  // TERM_PROGRAM is checked fully before TERM, and VTE_VERSION only when neither matched; names
  // must match exactly.
  for (const auto& [name, kind] : kByProgram)
    if (place.termProgram == name) return kind;
  for (const auto& [name, kind] : kByTerm)
    if (place.term == name) return kind;
  // VTE-based terminals show OSC 777 notifications.
  if (!place.vteVersion.empty()) return NotifyKind::osc777;
  return NotifyKind::bell;
}

std::string notificationEscape(NotifyKind kind, EscapeWrap wrap, std::string_view title, std::string_view body) {
  switch (kind) {
    // The bell ignores wrap, title and body.
    case NotifyKind::bell: return "\a";
    // OSC 9 carries only the body; the title is dropped.
    case NotifyKind::osc9: return wrapEscape("\x1b]9;" + printable(body) + "\a", wrap);
    case NotifyKind::osc777: {
      // ';' separates the fields of OSC 777: keep it out of the title.
      std::string t = printable(title);
      // Only the title is changed: 'a;b' becomes 'a,b', while the body, the last field, keeps its
      // ';'.
      std::replace(t.begin(), t.end(), ';', ',');
      return wrapEscape("\x1b]777;notify;" + t + ";" + printable(body) + "\a", wrap);
    }
  }
  // Reached only for a value outside the enum.
  return "\a";
}

}  // namespace term
