/*
 * Checks KeyDecoder by turning the events it emits into short names and comparing them with
 * expected lists. The two helpers feed the input in one piece or one byte per call and then flush;
 * the table test runs every case through both, so splitting a sequence at any byte must not change
 * the result. The other tests call feed, flush and pendingTimeout by hand to act out waits that
 * run out, stalled pastes, replies cut in two and the SSH-dependent Esc timeout. The last two
 * tests cover Key names, including pastes, which have none.
 */
#include "term/decoder.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace term {
namespace {

using namespace std::chrono_literals;

// Names of the events: keys by name ("[paste]" prefix for pastes), mode reports as "mode:N=V",
// focus reports as "focus:in" and "focus:out".
std::vector<std::string> names(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const InputEvent& e : events) {
    if (const Key* k = std::get_if<Key>(&e)) {
      // A paste key has an empty name(), so its text is shown behind a marker instead.
      out.push_back(k->isPaste() ? "[paste]" + k->text : k->name());
    } else if (const FocusReport* f = std::get_if<FocusReport>(&e)) {
      out.push_back(f->focused ? "focus:in" : "focus:out");
    } else {
      // Key and FocusReport are already ruled out, so the variant can only hold a ModeReport here.
      const auto& m = std::get<ModeReport>(e);
      out.push_back("mode:" + std::to_string(m.mode) + "=" + std::to_string(m.value));
    }
  }
  return out;
}

std::vector<std::string> decodeWhole(std::string_view bytes) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  d.feed(bytes, events);
  // The flush matters for input that ends in a lone ESC: "\x1b" yields "esc" only once the wait
  // counts as over.
  d.flush(events);
  return names(events);
}

std::vector<std::string> decodeByteByByte(std::string_view bytes) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  // One byte per feed splits each sequence at every point, so each partial prefix must be held and
  // not decoded early.
  for (char c : bytes) d.feed(std::string_view(&c, 1), events);
  d.flush(events);
  return names(events);
}

using Names = std::vector<std::string>;

TEST(KeyDecoder, DecodesKeys) {
  struct Case {
    std::string_view name;
    std::string bytes;
    Names want;
  };
  // For "broken csi", the parameter scan stops at 0x01, which is no final byte, so "ESC [ 1 2" is
  // dropped and 0x01 then decodes as ctrl+a; "ctrl+space" maps byte 0 to the '@' that controlKey
  // starts from.
  const Case cases[] = {
      {"letters", "ab", {"a", "b"}},
      {"utf-8", "日é😀", {"日", "é", "😀"}},
      {"space", " ", {" "}},
      {"enter", "\r", {"enter"}},
      {"tab", "\t", {"tab"}},
      {"backspace", "\x7f", {"backspace"}},
      {"ctrl letters",
       std::string("\x01\x03\x04\x07\x12\x1a", 6),
       {"ctrl+a", "ctrl+c", "ctrl+d", "ctrl+g", "ctrl+r", "ctrl+z"}},
      {"ctrl+h and ctrl+j", "\x08\x0a", {"ctrl+h", "ctrl+j"}},
      {"ctrl+space", std::string("\0", 1), {"ctrl+@"}},
      {"lone esc", "\x1b", {"esc"}},
      {"alt+enter", "\x1b\r", {"alt+enter"}},
      {"alt+letter",
       "\x1b"
       "a",
       {"alt+a"}},
      {"alt+utf-8", "\x1b日", {"alt+日"}},
      {"alt+backspace", "\x1b\x7f", {"alt+backspace"}},
      {"alt+ctrl", "\x1b\x03", {"ctrl+alt+c"}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"application arrows", "\x1bOA\x1bOD", {"up", "left"}},
      {"home end", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", {"home", "end", "home", "end", "home"}},
      {"page keys", "\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"delete insert", "\x1b[3~\x1b[2~", {"delete", "insert"}},
      {"shift+tab", "\x1b[Z", {"shift+tab"}},
      {"modified arrows", "\x1b[1;5C\x1b[1;3D\x1b[1;2A", {"ctrl+right", "alt+left", "shift+up"}},
      {"alt via double esc", "\x1b\x1b[A", {"alt+up"}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"kitty alt+enter", "\x1b[13;3u", {"alt+enter"}},
      {"modifyOtherKeys alt+enter", "\x1b[27;3;13~", {"alt+enter"}},
      {"kitty ctrl+c", "\x1b[99;5u", {"ctrl+c"}},
      {"unknown csi dropped", "a\x1b[99;99X\x1b[?1;2cb", {"a", "b"}},
      {"mouse report dropped", "\x1b[<0;10;5Mx", {"x"}},
      {"mode report", "\x1b[?2026;2$y", {"mode:2026=2"}},
      {"mode report unknown", "\x1b[?2026;0$y", {"mode:2026=0"}},
      {"focus reports are not keys", "a\x1b[O\x1b[Ib", {"a", "focus:out", "focus:in", "b"}},
      {"focus with parameters dropped", "\x1b[1Ox", {"x"}},
      {"invalid utf-8 dropped", "a\xff\xc3(b", {"a", "(", "b"}},
      {"two esc presses", "\x1b\x1b", {"esc", "esc"}},
      {"broken csi",
       "\x1b[12\x01"
       "x",
       {"ctrl+a", "x"}},
      {"paste", "\x1b[200~hello\r\nworld\rend\x1b[201~", {"[paste]hello\nworld\nend"}},
      {"paste with controls", "\x1b[200~a\x1b[31mb\x07\tc\x1b[201~x", {"[paste]ab\tc", "x"}},
      {"empty paste", "\x1b[200~\x1b[201~", {}},
      {"osc reply dropped", "\x1b]11;rgb:0000/0000/0000\x1b\\x", {"x"}},
      {"osc reply with bel", "\x1b]10;rgb:ffff/ffff/ffff\ay", {"y"}},
      {"dcs reply dropped", "\x1bP1$r0m\x1b\\z", {"z"}},
      {"alt+] and alt+P still keys", "\x1b]a\x1bPb", {"alt+]", "a", "alt+P", "b"}},
      {"keys around paste", "a\x1b[200~b\x1b[201~c", {"a", "[paste]b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWhole(c.bytes), c.want);
    // Both ways of feeding must give the same names, which holds the decoder to the same result
    // however reads split the input.
    EXPECT_EQ(decodeByteByByte(c.bytes), c.want);
  }
}

TEST(KeyDecoder, LoneEscWaitsForTimeout) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  d.feed("\x1b", events);
  EXPECT_TRUE(events.empty());
  // The ESC sits in the buffer, so the wait offered is the 50 ms escape timeout given to the
  // constructor.
  ASSERT_TRUE(d.pendingTimeout().has_value());
  EXPECT_EQ(*d.pendingTimeout(), 50ms);
  // The rest of an Alt+Enter that arrives before the wait runs out still counts.
  d.feed("\r", events);
  EXPECT_EQ(names(events), Names{"alt+enter"});
  // With the buffer empty, no paste and no reply rest, nothing is held and no wait is asked for.
  EXPECT_FALSE(d.pendingTimeout().has_value());

  events.clear();
  d.feed("\x1b", events);
  // The flush decodes the held ESC as final, so the later "\r" arrives on its own and is a plain
  // Enter.
  d.flush(events);
  d.feed("\r", events);
  EXPECT_EQ(names(events), (Names{"esc", "enter"}));
}

TEST(KeyDecoder, UnfinishedSequenceHeldAcrossReads) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  // The CSI has no final byte yet and the read is not final, so parsing returns needMore and the
  // bytes stay buffered.
  d.feed("\x1b[1;", events);
  EXPECT_TRUE(events.empty());
  d.feed("5A", events);
  EXPECT_EQ(names(events), Names{"ctrl+up"});
  events.clear();
  // Lead byte 0xE6 asks for three bytes, and 0x97 is a valid continuation, so the decoder waits
  // instead of dropping them.
  d.feed("\xe6\x97", events);  // first two bytes of 日
  EXPECT_TRUE(events.empty());
  d.feed("\xa5", events);
  EXPECT_EQ(names(events), Names{"日"});
}

TEST(KeyDecoder, TimedOutPartialSequenceNeverLeaksAsText) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  d.feed("\x1b[1;5", events);
  // The flush drops "ESC [ 1 ; 5" whole; without a '?', '>' or '=' marker it is not taken as a cut
  // reply, so the 'x' that follows is still a key.
  d.flush(events);
  d.feed("x", events);
  EXPECT_EQ(names(events), Names{"x"});
}

TEST(KeyDecoder, PasteSplitAcrossReadsIsOneMessage) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  // The pieces split the start marker and the end marker; feedPaste keeps back a tail such as
  // "\x1b[2" that could begin the end marker, and the paste is emitted once, at the marker.
  for (std::string_view part : {"\x1b[20", "0~line one\r", "\nline two\x1b[2", "01", "~"}) {
    d.feed(part, events);
  }
  EXPECT_EQ(names(events), Names{"[paste]line one\nline two"});
}

TEST(KeyDecoder, PasteWithoutEndMarkerEventuallyEnds) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  d.feed("\x1b[200~abc", events);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(d.pendingTimeout().has_value());
  // In a paste, flush moves the buffered bytes into the paste and emits them at once.
  d.flush(events);  // stalled: what came so far is handed over
  EXPECT_EQ(names(events), Names{"[paste]abc"});
  d.feed("\r", events);  // still part of the paste, not Enter
  d.flush(events);
  // The "\r" becomes "\n"; because the raw paste ended in '\r', a '\n' arriving next would be
  // skipped as the second half of CRLF.
  EXPECT_EQ(names(events), (Names{"[paste]abc", "[paste]\n"}));
  // The flush at 811 reset the idle counter; four flushes in a row with nothing buffered reach the
  // limit of 4 and end the paste.
  for (int i = 0; i < 4; ++i) d.flush(events);  // silence: the paste is over
  events.clear();
  d.feed("\r", events);
  EXPECT_EQ(names(events), Names{"enter"});
}

// Replies to the queries the chat sends at start (background colour, device attributes)
// never reach the input as keys: whole, split across reads, or cut in two by the wait for
// more input (a slow line), with keys typed around them still keys.
TEST(KeyDecoder, SwallowsRepliesWheneverTheyArrive) {
  struct Case {
    std::string_view name;
    std::vector<std::string> reads;  // "" stands for the wait running out (flush)
    Names want;
  };
  const std::string oscBel = "\x1b]11;rgb:ffff/ffff/ffff\a";
  const std::string oscSt = "\x1b]11;rgb:1e1e/1e1e/1e1e\x1b\\";
  // The '?' marker is what lets a cut-off device-attributes reply be recognised, since no key
  // starts with "CSI ?".
  const std::string da = "\x1b[?62;22;52c";
  const Case cases[] = {
      {"osc with bel then keys", {oscBel + "hi"}, {"h", "i"}},
      {"osc with st then keys", {oscSt + "hi"}, {"h", "i"}},
      {"device attributes then keys", {da + "x\r"}, {"x", "enter"}},
      {"osc and attributes in one read", {"a" + oscBel + da + "b"}, {"a", "b"}},
      {"secondary attributes",
       {"\x1b[>1;4000;15c"
        "z"},
       {"z"}},
      {"osc split across reads", {"\x1b]1", "1;rgb:ff", "ff/ffff/ff", "ff\a", "q"}, {"q"}},
      {"st split between esc and backslash", {"\x1b]11;rgb:0/0/0\x1b", "\\q"}, {"q"}},
      {"attributes split across reads", {"\x1b[", "?6", "2;22c", "k"}, {"k"}},
      {"osc cut by the wait", {"\x1b]11;rgb:ff", "", "ff/ffff/ffff\a", "q"}, {"q"}},
      {"osc cut by the wait twice", {"\x1b]11;r", "", "gb:ffff/ff", "", "ff/ffff\x1b\\q"}, {"q"}},
      {"st cut by the wait", {"\x1b]11;rgb:0/0/0\x1b", "", "\\q"}, {"q"}},
      {"attributes cut by the wait", {"\x1b[?62;2", "", "2c", "k"}, {"k"}},
      {"attributes cut right after the marker", {"\x1b[?", "", "1;2c", "k"}, {"k"}},
      {"keys right after a cut osc", {"\x1b]11;rgb:ff", "", "\r"}, {"enter"}},
      {"a cut reply that never ends", {"\x1b]11;rgb:ff", "", "", "ab"}, {"a", "b"}},
      {"a cut attributes reply that never ends", {"\x1b[?62", "", "", "x"}, {"x"}},
      {"late reply amid typing", {"ab", oscBel, "c", da, "d"}, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d(50ms);
    std::vector<InputEvent> events;
    for (const std::string& read : c.reads) {
      if (read.empty()) {
        d.flush(events);
      } else {
        d.feed(read, events);
      }
    }
    // The closing flush releases anything still held, so a case can end in the middle of a
    // sequence.
    d.flush(events);
    EXPECT_EQ(names(events), c.want);
  }
}

// Text that only looks like the rest of a reply is skipped a bounded amount at most.
TEST(KeyDecoder, ACutReplySkipsABoundedAmount) {
  KeyDecoder d(50ms);
  std::vector<InputEvent> events;
  d.feed("\x1b]11;rgb:", events);
  // After this flush, the reply rest is due and the buffer is empty, so pendingTimeout gives the
  // 500 ms paste wait.
  d.flush(events);
  ASSERT_TRUE(d.pendingTimeout().has_value());  // still waiting for the rest
  d.feed(std::string(5000, 'a'), events);
  // At most 1024 bytes are skipped as the rest of the reply; the other 3976 'a's come out as keys,
  // which is more than 3000.
  EXPECT_GT(events.size(), 3000u);
}

TEST(KeyDecoder, EscTimeoutLongerOverSsh) {
  support::ScopedEnv env("SSH_TTY", std::nullopt);
  // Either variable alone selects the longer wait, so SSH_TTY is unset to test SSH_CONNECTION by
  // itself.
  env.set("SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 22");
  EXPECT_EQ(KeyDecoder::defaultEscTimeout(), 100ms);
  env.set("SSH_CONNECTION", std::nullopt);
  // With neither variable set, the default is 50 ms.
  EXPECT_LT(KeyDecoder::defaultEscTimeout(), 100ms);
}

TEST(Key, NamesRoundTrip) {
  for (std::string_view n :
       {"a", "enter", "alt+enter", "ctrl+c", "shift+tab", "pgdown", "delete", "ctrl+shift+left", "日", " "}) {
    EXPECT_EQ(keyFromName(n).name(), n);
  }
  EXPECT_TRUE(keyFromName("x").isText());
  EXPECT_FALSE(keyFromName("ctrl+x").isText());
}

// A paste is text, never a key: whatever it holds, it has no key name to match.
TEST(Key, PasteHasNoName) {
  for (std::string_view text : {"enter", "ctrl+d", "\r", "up", "y"}) {
    std::vector<InputEvent> events;
    KeyDecoder d(50ms);
    // The pasted text spells key names and a raw CR, yet each paste must still come out as one
    // text event with no key name.
    d.feed(std::string("\x1b[200~") + std::string(text) + "\x1b[201~", events);
    ASSERT_EQ(events.size(), 1u) << text;
    const Key& k = std::get<Key>(events[0]);
    EXPECT_TRUE(k.isPaste());
    EXPECT_TRUE(k.isText());
    EXPECT_EQ(k.name(), "") << text;
  }
}

}  // namespace
}  // namespace term
