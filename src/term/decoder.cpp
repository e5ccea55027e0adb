#include "term/decoder.h"

#include "base/quote.h"

#include <charconv>
#include <cstdlib>

namespace term {
namespace {

using namespace std::chrono_literals;

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::chrono::milliseconds kPasteTimeout = 500ms;

using Rest = detail::ReplyRest;

struct Parsed {
  std::size_t consumed = 0;
  std::optional<InputEvent> event;
  bool pasteStart = false;
  Rest rest = Rest::none;  // the bytes were the start of a reply whose rest is still due
};

// How much of a cut-off reply is skipped at most before the input counts as keys again.
constexpr std::size_t kMaxReplyRest = 1024;

enum class Status { done, needMore };

Key makeKey(KeyCode code) {
  Key k;
  k.code = code;
  return k;
}

Key runes(std::string text) {
  Key k;
  k.text = std::move(text);
  return k;
}

Key controlKey(unsigned char b) {
  switch (b) {
    case 0x09: return makeKey(KeyCode::tab);
    case 0x0D: return makeKey(KeyCode::enter);
    case 0x1B: return makeKey(KeyCode::esc);
    case 0x7F: return makeKey(KeyCode::backspace);
    default: break;
  }
  char letter = '@';
  if (b >= 0x01 && b <= 0x1A) {
    letter = static_cast<char>('a' + b - 1);
  } else if (b >= 0x1C) {
    letter = static_cast<char>('\\' + (b - 0x1C));  // \ ] ^ _
  }
  Key k = runes(std::string(1, letter));
  k.ctrl = true;
  return k;
}

void applyModifiers(Key& k, int mod) {
  if (mod < 2) return;
  int bits = mod - 1;
  if (bits & 1) k.shift = true;
  if (bits & 2) k.alt = true;
  if (bits & 4) k.ctrl = true;
  if (bits & 8) k.alt = true;  // meta
}

std::vector<int> splitParams(std::string_view params) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view p = params.substr(start, end - start);
    std::size_t colon = p.find(':');  // sub-parameters: keep the first
    if (colon != std::string_view::npos) p = p.substr(0, colon);
    int v = 0;
    if (!p.empty()) {
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (ec != std::errc() || ptr != p.data() + p.size()) v = -1;
    }
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

std::optional<KeyCode> tildeKey(int n) {
  switch (n) {
    case 1:
    case 7: return KeyCode::home;
    case 2: return KeyCode::insert;
    case 3: return KeyCode::del;
    case 4:
    case 8: return KeyCode::end;
    case 5: return KeyCode::pgUp;
    case 6: return KeyCode::pgDown;
    case 11: return KeyCode::f1;
    case 12: return KeyCode::f2;
    case 13: return KeyCode::f3;
    case 14: return KeyCode::f4;
    case 15: return KeyCode::f5;
    case 17: return KeyCode::f6;
    case 18: return KeyCode::f7;
    case 19: return KeyCode::f8;
    case 20: return KeyCode::f9;
    case 21: return KeyCode::f10;
    case 23: return KeyCode::f11;
    case 24: return KeyCode::f12;
    default: return std::nullopt;
  }
}

std::optional<KeyCode> letterKey(char c) {
  switch (c) {
    case 'A': return KeyCode::up;
    case 'B': return KeyCode::down;
    case 'C': return KeyCode::right;
    case 'D': return KeyCode::left;
    case 'H': return KeyCode::home;
    case 'F': return KeyCode::end;
    case 'P': return KeyCode::f1;
    case 'Q': return KeyCode::f2;
    case 'S': return KeyCode::f4;
    default: return std::nullopt;
  }
}

// A key given by its code point (kitty "CSI code ; mod u" and xterm "CSI 27 ; mod ; code ~").
std::optional<Key> codepointKey(int code, int mod) {
  if (code <= 0 || code > 0x10FFFF) return std::nullopt;
  Key k;
  switch (code) {
    case 13: k = makeKey(KeyCode::enter); break;
    case 9: k = makeKey(KeyCode::tab); break;
    case 27: k = makeKey(KeyCode::esc); break;
    case 127:
    case 8: k = makeKey(KeyCode::backspace); break;
    default:
      if (code < 0x20) {
        k = controlKey(static_cast<unsigned char>(code));
      } else {
        std::string text;
        base::appendUtf8(text, static_cast<char32_t>(code));
        k = runes(std::move(text));
      }
  }
  applyModifiers(k, mod);
  if (k.code == KeyCode::runes && k.shift && k.text.size() == 1) k.shift = false;  // "A", not "shift+a"
  return k;
}

// Interprets a complete CSI sequence; an empty result means it is dropped.
std::optional<InputEvent> interpretCsi(char priv, std::string_view params, std::string_view inter, char final,
                                       Parsed& parsed) {
  std::vector<int> p = splitParams(params);
  auto param = [&](std::size_t i, int dflt) { return i < p.size() && p[i] > 0 ? p[i] : dflt; };
  if (priv == '?' && inter == "$" && final == 'y') {
    return ModeReport{param(0, 0), p.size() > 1 && p[1] > 0 ? p[1] : 0};
  }
  if (priv != 0 || !inter.empty()) return std::nullopt;
  if ((final == 'I' || final == 'O') && params.empty()) return FocusReport{final == 'I'};
  if (final == '~') {
    int n = param(0, 0);
    if (n == 200) {
      parsed.pasteStart = true;
      return std::nullopt;
    }
    if (n == 27) {
      if (auto k = codepointKey(param(2, 0), param(1, 1))) return *k;
      return std::nullopt;
    }
    auto code = tildeKey(n);
    if (!code) return std::nullopt;
    Key k = makeKey(*code);
    applyModifiers(k, param(1, 1));
    return k;
  }
  if (final == 'Z') {
    Key k = makeKey(KeyCode::tab);
    k.shift = true;
    return k;
  }
  if (final == 'u') {
    if (auto k = codepointKey(param(0, 0), param(1, 1))) return *k;
    return std::nullopt;
  }
  if (auto code = letterKey(final)) {
    Key k = makeKey(*code);
    applyModifiers(k, param(1, 1));
    return k;
  }
  return std::nullopt;
}

// Decodes one key or reply at the start of `s`.
Status parseAt(std::string_view s, bool final, Parsed& out);

// ESC [ ...
Status parseCsi(std::string_view s, bool final, Parsed& out) {
  std::size_t i = 2;
  char priv = 0;
  if (i < s.size() && (s[i] == '?' || s[i] == '<' || s[i] == '=' || s[i] == '>')) priv = s[i++];
  const std::size_t paramStart = i;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  const std::size_t paramEnd = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  const std::size_t interEnd = i;
  if (i >= s.size()) {
    if (!final) return Status::needMore;
    if (s.size() == 2) {
      Key k = runes("[");
      k.alt = true;
      out = Parsed{2, k, false};
    } else {
      out = Parsed{s.size(), std::nullopt, false};  // broken sequence: drop it
      // No key starts "CSI ?", "CSI >" or "CSI =": that is a reply (device attributes, a
      // mode report) cut off by a slow line, and its rest is skipped when it comes.
      if (priv == '?' || priv == '>' || priv == '=') out.rest = Rest::csi;
    }
    return Status::done;
  }
  const unsigned char fin = static_cast<unsigned char>(s[i]);
  if (fin < 0x40 || fin > 0x7E) {
    out = Parsed{i, std::nullopt, false};  // broken sequence: drop what came so far
    return Status::done;
  }
  out = Parsed{i + 1, std::nullopt, false};
  out.event = interpretCsi(priv, s.substr(paramStart, paramEnd - paramStart), s.substr(paramEnd, interEnd - paramEnd),
                           static_cast<char>(fin), out);
  return Status::done;
}

// ESC O x (keypad and function keys in application mode).
Status parseSs3(std::string_view s, bool final, Parsed& out) {
  if (s.size() < 3) {
    if (!final) return Status::needMore;
    Key k = runes("O");
    k.alt = true;
    out = Parsed{2, k, false};
    return Status::done;
  }
  out = Parsed{3, std::nullopt, false};
  if (s[2] == 'R') {
    out.event = makeKey(KeyCode::f3);
  } else if (auto code = letterKey(s[2])) {
    out.event = makeKey(*code);
  }
  return Status::done;
}

// Terminals answer some queries with OSC ("ESC ] 11;rgb:..."), DCS ("ESC P 1$r...") or APC
// strings. These look like Alt+] / Alt+P / Alt+_ followed by text, so a reply-shaped start
// is read as a string up to its terminator and dropped.
bool startsReply(char kind, char next) {
  const bool digit = next >= '0' && next <= '9';
  if (kind == ']') return digit;
  if (kind == 'P') return digit || next == '>' || next == '!' || next == '|' || next == '$' || next == '+';
  return next == 'G';  // kitty graphics replies
}

Status parseStringReply(std::string_view s, bool final, Parsed& out) {
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (s[i] == '\a') {
      out = Parsed{i + 1, std::nullopt, false};
      return Status::done;
    }
    if (s[i] == kEsc && i + 1 < s.size()) {
      // ESC \ ends the string; any other ESC means the string was cut off.
      out = Parsed{s[i + 1] == '\\' ? i + 2 : i, std::nullopt, false};
      return Status::done;
    }
  }
  if (!final) return Status::needMore;
  out = Parsed{s.size(), std::nullopt, false};
  out.rest = s.back() == kEsc ? Rest::stringEsc : Rest::string;  // the terminator is still due
  return Status::done;
}

Status parseEscape(std::string_view s, bool final, Parsed& out) {
  if (s.size() == 1) {
    if (!final) return Status::needMore;
    out = Parsed{1, makeKey(KeyCode::esc), false};
    return Status::done;
  }
  if (s[1] == '[') return parseCsi(s, final, out);
  if (s[1] == 'O') return parseSs3(s, final, out);
  if (s[1] == ']' || s[1] == 'P' || s[1] == '_') {
    if (s.size() == 2 && !final) return Status::needMore;
    if (s.size() > 2 && startsReply(s[1], s[2])) return parseStringReply(s, final, out);
  }
  if (s[1] == kEsc && s.size() == 2 && final) {
    out = Parsed{1, makeKey(KeyCode::esc), false};  // two presses of Esc
    return Status::done;
  }
  // ESC followed by a key: that key with Alt.
  Parsed inner;
  if (parseAt(s.substr(1), final, inner) == Status::needMore) return Status::needMore;
  out = inner;
  out.consumed += 1;
  if (out.event)
    if (Key* k = std::get_if<Key>(&*out.event)) k->alt = true;
  return Status::done;
}

Status parseAt(std::string_view s, bool final, Parsed& out) {
  const unsigned char b = static_cast<unsigned char>(s[0]);
  if (b == static_cast<unsigned char>(kEsc)) return parseEscape(s, final, out);
  if (b < 0x20 || b == 0x7F) {
    out = Parsed{1, controlKey(b), false};
    return Status::done;
  }
  if (b < 0x80) {
    out = Parsed{1, runes(std::string(1, static_cast<char>(b))), false};
    return Status::done;
  }
  std::size_t want = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  if (s.size() < want) {
    // Wait for the rest unless a byte that cannot continue the sequence is already here.
    bool plausible = true;
    for (std::size_t i = 1; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) plausible = false;
    if (plausible && !final) return Status::needMore;
  }
  base::Utf8Decoded d = base::decodeUtf8(s.substr(0, std::min(want, s.size())));
  if (d.length == 0) {
    out = Parsed{1, std::nullopt, false};  // invalid byte: dropped
    return Status::done;
  }
  out = Parsed{d.length, runes(std::string(s.substr(0, d.length))), false};
  return Status::done;
}

// The text of a paste: line breaks as '\n', other control characters and escape
// sequences removed, invalid UTF-8 dropped.
std::string cleanPaste(std::string_view raw, bool& skipLeadingLF) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char b = static_cast<unsigned char>(raw[i]);
    if (b == '\n' && skipLeadingLF && i == 0) {
      ++i;
      continue;
    }
    if (b == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      ++i;
      continue;
    }
    if (b == static_cast<unsigned char>(kEsc)) {
      Parsed p;
      if (parseEscape(raw.substr(i), true, p) == Status::done && p.consumed > 0) {
        i += p.consumed;
      } else {
        ++i;
      }
      continue;
    }
    if (b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7F && b < 0x80)) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    base::Utf8Decoded d = base::decodeUtf8(raw.substr(i, std::min<std::size_t>(4, raw.size() - i)));
    if (d.length == 0) {
      ++i;
      continue;
    }
    out.append(raw.substr(i, d.length));
    i += d.length;
  }
  skipLeadingLF = !raw.empty() && raw.back() == '\r';
  return out;
}

}  // namespace

KeyDecoder::KeyDecoder(std::chrono::milliseconds escTimeout) : escTimeout_(escTimeout) {}

std::chrono::milliseconds KeyDecoder::defaultEscTimeout() {
  const char* conn = std::getenv("SSH_CONNECTION");
  const char* tty = std::getenv("SSH_TTY");
  if ((conn && *conn) || (tty && *tty)) return 100ms;
  return 50ms;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  if (!bytes.empty()) {
    pasteIdleFlushes_ = 0;
    replyFed_ = true;
  }
  buf_.append(bytes);
  run(false, out);
}

std::optional<std::chrono::milliseconds> KeyDecoder::pendingTimeout() const {
  if (inPaste_) return kPasteTimeout;
  if (replyRest_ != Rest::none && buf_.empty()) return kPasteTimeout;
  if (!buf_.empty()) return escTimeout_;
  return std::nullopt;
}

void KeyDecoder::flush(std::vector<InputEvent>& out) {
  if (inPaste_) {
    // The paste stalled: hand over what came so far; with nothing new, its end marker
    // was lost and the paste is over.
    if (paste_.empty() && buf_.empty()) {
      if (++pasteIdleFlushes_ >= 4) inPaste_ = false;
      return;
    }
    pasteIdleFlushes_ = 0;
    paste_.append(buf_);
    buf_.clear();
    emitPaste(out);
    return;
  }
  if (replyRest_ != Rest::none && buf_.empty()) {
    if (!replyFed_) replyRest_ = Rest::none;  // a whole wait without a byte: the rest never comes
    replyFed_ = false;
    return;
  }
  run(true, out);
}

std::size_t KeyDecoder::skipReplyRest(std::string_view s, bool final) {
  std::size_t i = 0;
  while (i < s.size() && replyRest_ != Rest::none) {
    if (replySkipped_ >= kMaxReplyRest) {
      replyRest_ = Rest::none;  // too long for a reply: the input is keys again
      break;
    }
    const unsigned char b = static_cast<unsigned char>(s[i]);
    switch (replyRest_) {
      case Rest::none: break;
      case Rest::csi:
        if (b >= 0x20 && b <= 0x3F) {  // parameters and intermediates
          ++i;
          ++replySkipped_;
        } else {
          if (b >= 0x40 && b <= 0x7E) ++i;  // the final byte ends it
          replyRest_ = Rest::none;
        }
        break;
      case Rest::string:
        if (b == '\a') {
          ++i;
          replyRest_ = Rest::none;
        } else if (b == static_cast<unsigned char>(kEsc)) {
          if (i + 1 >= s.size()) {
            if (!final) return i;  // maybe the first half of ESC \.
            ++i;
            replyRest_ = Rest::stringEsc;
          } else {
            if (s[i + 1] == '\\') i += 2;  // ESC \ ends it; any other ESC starts something new
            replyRest_ = Rest::none;
          }
        } else if (b < 0x20 || b == 0x7F) {
          replyRest_ = Rest::none;  // replies hold no control characters: a key
        } else {
          ++i;
          ++replySkipped_;
        }
        break;
      case Rest::stringEsc:
        if (b == '\\') ++i;
        replyRest_ = Rest::none;
        break;
    }
  }
  return i;
}

void KeyDecoder::emitPaste(std::vector<InputEvent>& out) {
  std::string text = cleanPaste(paste_, pasteEndedWithCR_);
  paste_.clear();
  if (text.empty()) return;
  Key k;
  k.code = KeyCode::paste;
  k.text = std::move(text);
  out.emplace_back(std::move(k));
}

void KeyDecoder::feedPaste(std::vector<InputEvent>& out) {
  std::size_t end = buf_.find(kPasteEnd);
  if (end != std::string::npos) {
    paste_.append(buf_, 0, end);
    buf_.erase(0, end + kPasteEnd.size());
    emitPaste(out);
    inPaste_ = false;
    pasteEndedWithCR_ = false;
    return;
  }
  // Keep a tail that could be the start of the end marker.
  std::size_t keep = 0;
  for (std::size_t n = std::min(buf_.size(), kPasteEnd.size() - 1); n > 0; --n) {
    if (std::string_view(buf_).substr(buf_.size() - n) == kPasteEnd.substr(0, n)) {
      keep = n;
      break;
    }
  }
  paste_.append(buf_, 0, buf_.size() - keep);
  buf_.erase(0, buf_.size() - keep);
}

void KeyDecoder::run(bool final, std::vector<InputEvent>& out) {
  std::size_t pos = 0;
  while (true) {
    if (inPaste_) {
      buf_.erase(0, pos);
      pos = 0;
      feedPaste(out);
      if (inPaste_) return;
      continue;
    }
    if (pos >= buf_.size()) break;
    if (replyRest_ != Rest::none) {
      pos += skipReplyRest(std::string_view(buf_).substr(pos), final);
      if (replyRest_ != Rest::none) break;  // all of it skipped, or waiting for the byte after an ESC
      continue;
    }
    Parsed p;
    if (parseAt(std::string_view(buf_).substr(pos), final, p) == Status::needMore) break;
    pos += p.consumed;
    if (p.event) out.push_back(std::move(*p.event));
    if (p.rest != Rest::none) {
      replyRest_ = p.rest;
      replySkipped_ = 0;
      replyFed_ = false;
    }
    if (p.pasteStart) {
      inPaste_ = true;
      pasteIdleFlushes_ = 0;
      paste_.clear();
      pasteEndedWithCR_ = false;
    }
  }
  buf_.erase(0, pos);
}

}  // namespace term
