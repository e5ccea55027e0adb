#pragma once
// Turns the bytes a terminal sends into key presses and replies.
#include "term/key.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace term {

// The terminal's answer to a DECRQM query ("CSI ? mode ; value $ y"): value 1 or 2 means
// the mode is known (set or reset), 0 or 4 that it is not or cannot change.
struct ModeReport {
  int mode = 0;
  int value = 0;
  bool operator==(const ModeReport&) const = default;
};

// The terminal window gained (CSI I) or lost (CSI O) the focus; sent by terminals asked
// for focus reports (DECSET 1004). Never a key.
struct FocusReport {
  bool focused = false;
  bool operator==(const FocusReport&) const = default;
};

using InputEvent = std::variant<Key, ModeReport, FocusReport>;

namespace detail {
// What is still due of a terminal reply that the wait for more input cut in two.
enum class ReplyRest : unsigned char { none, string, stringEsc, csi };
}  // namespace detail

// Decodes terminal input fed in arbitrary pieces, one byte at a time if need be.
// A lone Esc cannot be told from the start of an escape sequence until more bytes come
// or a short wait passes: while pendingTimeout() has a value, the caller waits at most
// that long for more input and then calls flush(). Unknown or broken sequences are
// dropped whole; they never come out as typed text. Replies to queries (OSC and DCS
// strings, device attributes "CSI ? ... c") are dropped whenever they arrive, also when a
// slow line cuts one in two across the wait: the rest is skipped when it comes. Not
// thread-safe; never blocks.
class KeyDecoder {
 public:
  // `escTimeout`: how long a lone Esc may wait for the rest of a sequence.
  explicit KeyDecoder(std::chrono::milliseconds escTimeout = defaultEscTimeout());

  // 50 ms, or 100 ms when SSH_CONNECTION or SSH_TTY is set (over SSH the bytes of one
  // key, such as Alt+Enter, can arrive apart).
  static std::chrono::milliseconds defaultEscTimeout();

  // Appends the events `bytes` completes to `out`, in order.
  void feed(std::string_view bytes, std::vector<InputEvent>& out);

  // How long to wait for more input before calling flush(); empty when nothing is held.
  std::optional<std::chrono::milliseconds> pendingTimeout() const;

  // The wait ran out: held bytes are taken as they stand (a lone ESC is "esc"; an
  // unfinished paste is handed over as far as it came, and after about two seconds
  // without its end marker the paste is taken as over).
  void flush(std::vector<InputEvent>& out);

 private:
  void feedPaste(std::vector<InputEvent>& out);
  void emitPaste(std::vector<InputEvent>& out);
  void run(bool final, std::vector<InputEvent>& out);
  // Skips what belongs to the cut-off reply at the start of `s`; returns the bytes taken.
  std::size_t skipReplyRest(std::string_view s, bool final);

  std::chrono::milliseconds escTimeout_;
  std::string buf_;  // bytes not yet decoded
  bool inPaste_ = false;
  std::string paste_;  // raw bytes of the paste so far
  bool pasteEndedWithCR_ = false;
  int pasteIdleFlushes_ = 0;  // waits in a row that brought nothing during a paste
  detail::ReplyRest replyRest_ = detail::ReplyRest::none;
  std::size_t replySkipped_ = 0;  // bytes of the cut-off reply skipped so far
  bool replyFed_ = false;         // bytes came since the last wait ran out
};

}  // namespace term
