/*
 * Table-driven tests for the clipboard and notification choices and for the escapes they lead to.
 * The places are built by hand rather than read from the environment. The installed-program check
 * is a lambda over each case's own set, so any mix of wl-copy, xclip and xsel can be tried. The
 * screen test rebuilds the escape from its DCS pieces, showing nothing is lost or reordered.
 */
#include "term/clipboard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace term {
namespace {

using Programs = std::set<std::string, std::less<>>;

TEST(Clipboard, ChoosesAProgramOrTheEscape) {
  struct Case {
    std::string_view name;
    TerminalPlace place;
    TmuxClipboardOptions tmux;
    Programs installed;
    std::vector<std::string> program;
    EscapeWrap wrap;
    bool tmuxOff;
  };
  // Builds a place from the four facts chooseClipboard reads; the terminal name fields stay empty.
  const auto at = [](Multiplexer mux, bool wayland, bool x11, bool ssh) {
    TerminalPlace p;
    p.multiplexer = mux;
    p.wayland = wayland;
    p.x11 = x11;
    p.ssh = ssh;
    return p;
  };
  // Most cases have every program installed, so only the place decides.
  const Programs all{"wl-copy", "xclip", "xsel"};
  // 'tmux over ssh' has an X display, but ssh rules out programs, so tmux passthrough decides the
  // wrap.
  const Case cases[] = {
      {"plain terminal, no display", at(Multiplexer::none, false, false, false), {}, all, {}, EscapeWrap::none, false},
      {"wayland", at(Multiplexer::none, true, true, false), {}, all, {"wl-copy"}, EscapeWrap::none, false},
      {"x11 prefers xclip",
       at(Multiplexer::none, false, true, false),
       {},
       all,
       {"xclip", "-selection", "clipboard", "-in"},
       EscapeWrap::none,
       false},
      {"x11 with xsel only",
       at(Multiplexer::none, false, true, false),
       {},
       {"xsel"},
       {"xsel", "--clipboard", "--input"},
       EscapeWrap::none,
       false},
      {"wayland without wl-copy falls back to X",
       at(Multiplexer::none, true, true, false),
       {},
       {"xclip"},
       {"xclip", "-selection", "clipboard", "-in"},
       EscapeWrap::none,
       false},
      {"display but no program", at(Multiplexer::none, true, true, false), {}, {}, {}, EscapeWrap::none, false},
      {"over ssh the escape even with a display",
       at(Multiplexer::none, false, true, true),
       {},
       all,
       {},
       EscapeWrap::none,
       false},
      {"tmux with set-clipboard on",
       at(Multiplexer::tmux, false, false, false),
       {true, true},
       all,
       {},
       EscapeWrap::none,
       false},
      {"tmux with passthrough only",
       at(Multiplexer::tmux, false, false, false),
       {false, true},
       all,
       {},
       EscapeWrap::tmux,
       false},
      {"tmux with neither",
       at(Multiplexer::tmux, false, false, false),
       {false, false},
       all,
       {},
       EscapeWrap::none,
       true},
      {"tmux over ssh", at(Multiplexer::tmux, false, true, true), {false, true}, all, {}, EscapeWrap::tmux, false},
      {"screen", at(Multiplexer::screen, false, false, false), {}, all, {}, EscapeWrap::screen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Programs uses std::less<>, so contains can look up a string_view without building a string.
    ClipboardChoice got =
        chooseClipboard(c.place, c.tmux, [&](std::string_view name) { return c.installed.contains(name); });
    EXPECT_EQ(got.program, c.program);
    // wrap and tmuxClipboardOff matter only when no program was chosen, so only then are they
    // checked.
    if (c.program.empty()) {
      EXPECT_EQ(got.wrap, c.wrap);
      EXPECT_EQ(got.tmuxClipboardOff, c.tmuxOff);
    }
  }
}

TEST(Clipboard, Base64) {
  // 'f', 'fo' and 'foo' cover two, one and no padding characters; the last two check high bytes
  // and multi-byte UTF-8.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\n", "//4K"},
      {"héllo", "aMOpbGxv"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

TEST(Clipboard, EscapesForEachWrap) {
  EXPECT_EQ(clipboardEscape("hi", EscapeWrap::none), "\x1b]52;c;aGk=\a");
  // tmux passes on what is inside its DCS with every ESC doubled.
  EXPECT_EQ(clipboardEscape("hi", EscapeWrap::tmux), "\x1bPtmux;\x1b\x1b]52;c;aGk=\a\x1b\\");
  // screen gets short DCS pieces it can hold, which together are the whole escape.
  const std::string text(300, 'x');
  // 300 bytes give 400 base64 characters plus the OSC framing, 408 bytes, so screen's wrap needs
  // six pieces.
  const std::string plain = clipboardEscape(text, EscapeWrap::none);
  const std::string wrapped = clipboardEscape(text, EscapeWrap::screen);
  ASSERT_TRUE(wrapped.starts_with("\x1bP"));
  ASSERT_TRUE(wrapped.ends_with("\x1b\\"));
  std::string joined;
  std::size_t pieces = 0;
  // Walks the pieces: each must open with ESC P, close at the next ST and hold at most 76 bytes.
  for (std::size_t at = 0; at < wrapped.size();) {
    ASSERT_EQ(wrapped.compare(at, 2, "\x1bP"), 0) << at;
    const std::size_t end = wrapped.find("\x1b\\", at + 2);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 2, 76u);
    joined += wrapped.substr(at + 2, end - at - 2);
    at = end + 2;
    ++pieces;
  }
  EXPECT_EQ(joined, plain);
  // More than one piece proves the splitting ran at all.
  EXPECT_GT(pieces, 1u);
}

TEST(Notify, KindByTerminalAndMultiplexer) {
  struct Case {
    std::string_view name;
    Multiplexer mux;
    bool passthrough;
    std::string termProgram, term, vte;
    NotifyKind want;
  };
  // The multiplexer cases give a TERM_PROGRAM that alone would mean OSC 9, showing the multiplexer
  // check comes first.
  const Case cases[] = {
      {"unknown terminal", Multiplexer::none, false, "", "xterm-256color", "", NotifyKind::bell},
      {"iTerm2", Multiplexer::none, false, "iTerm.app", "xterm-256color", "", NotifyKind::osc9},
      {"WezTerm", Multiplexer::none, false, "WezTerm", "xterm-256color", "", NotifyKind::osc9},
      {"kitty", Multiplexer::none, false, "", "xterm-kitty", "", NotifyKind::osc9},
      {"foot", Multiplexer::none, false, "", "foot", "", NotifyKind::osc777},
      {"VTE", Multiplexer::none, false, "", "xterm-256color", "7600", NotifyKind::osc777},
      {"tmux without passthrough", Multiplexer::tmux, false, "iTerm.app", "tmux-256color", "", NotifyKind::bell},
      {"tmux with passthrough", Multiplexer::tmux, true, "iTerm.app", "tmux-256color", "", NotifyKind::osc9},
      {"screen", Multiplexer::screen, false, "iTerm.app", "screen", "", NotifyKind::bell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalPlace p;
    p.multiplexer = c.mux;
    p.termProgram = c.termProgram;
    p.term = c.term;
    p.vteVersion = c.vte;
    // setClipboardOn stays false throughout; only passthrough affects the kind.
    EXPECT_EQ(notifyKindFor(p, TmuxClipboardOptions{false, c.passthrough}), c.want);
  }
}

TEST(Notify, EscapesKeepControlCharactersOut) {
  EXPECT_EQ(notificationEscape(NotifyKind::bell, EscapeWrap::none, "t", "b"), "\a");
  // BEL and ESC are removed from the body, so the escape ends only at its own BEL.
  EXPECT_EQ(notificationEscape(NotifyKind::osc9, EscapeWrap::none, "t", "Reply\a ready\x1b"), "\x1b]9;Reply ready\a");
  EXPECT_EQ(notificationEscape(NotifyKind::osc777, EscapeWrap::none, "a;b", "done"), "\x1b]777;notify;a,b;done\a");
  // Notifications go through the same wrapping, with ESC doubled inside tmux's DCS.
  EXPECT_EQ(notificationEscape(NotifyKind::osc9, EscapeWrap::tmux, "t", "x"), "\x1bPtmux;\x1b\x1b]9;x\a\x1b\\");
}

}  // namespace
}  // namespace term
