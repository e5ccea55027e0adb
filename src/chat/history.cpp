/*
 * Keeps a bounded list of submitted texts in one vector, oldest first, with a cursor that equals
 * the list's length when Up/Down are not browsing. add, prev, next, seekTo and search all work on
 * that vector and cursor, and prev and next also share a draft that holds the input from before
 * browsing began. load splits the file into lines and decodes each through unescapeLine, keeping
 * any line it cannot decode as it stands. save writes each entry through escapeLine into a fresh
 * temporary file, then renames that file over the real one. hasUpper and toLower serve search: a
 * query with an upper-case letter matches exactly, and any other query is compared lower-cased on
 * both sides.
 */
#include "chat/history.h"

#include "base/file_io.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace chat {
namespace {

// EACCES and EPERM become a permission error and every other errno an io error; the message reads
// "op path: reason".
base::Error sysError(std::string_view op, std::string_view path, int err) {
  const base::Errc code = err == EACCES || err == EPERM ? base::Errc::permission : base::Errc::io;
  return base::Error{code, fmt::format("{} {}: {}", op, path, base::errnoText(err))};
}

// Gives the directory makeDirs must create: "history" gives ".", "/history" gives "/", and
// "a/b/history" gives "a/b".
std::string parentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may write fewer bytes than asked or be interrupted, so this loops until all bytes are out
// and retries on EINTR. On any other failure it returns false and leaves errno for the caller to
// read.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Decodes one character or escape of a quoted literal at the start of `in` and appends it
// to `out`. `quote` is the literal's quote character. False when `in` does not start with
// a valid one.
bool unquoteChar(std::string_view& in, char quote, std::string& out) {
  // The caller loops only while input remains, so front() always has a character. An unescaped
  // quote character inside the literal fails.
  const char c = in.front();
  if (c == quote) return false;
  // A byte of 0x80 or above must start one whole valid UTF-8 sequence, which is copied as it is. A
  // stray invalid byte fails, so such bytes can only appear as \x escapes.
  if (static_cast<unsigned char>(c) >= 0x80) {
    const base::Utf8Decoded d = base::decodeUtf8(in);
    if (d.length == 0) return false;
    out.append(in.substr(0, d.length));
    in.remove_prefix(d.length);
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    in.remove_prefix(1);
    return true;
  }
  // A backslash that is the last character has nothing to escape.
  if (in.size() < 2) return false;
  const char e = in[1];
  in.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    // A quote may be escaped only inside its own kind of literal, so \' within double quotes
    // fails.
    case '\'':
    case '"':
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (in.size() < digits) return false;
      char32_t value = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        const int h = base::hexDigitValue(in[i]);
        if (h < 0) return false;
        value = value * 16 + static_cast<char32_t>(h);
      }
      in.remove_prefix(digits);
      // \x gives one raw byte, which is how "\xff" brings back an invalid byte that escapeLine
      // wrote.
      if (e == 'x') {
        out.push_back(static_cast<char>(value));  // a byte, valid UTF-8 or not
        return true;
      }
      // Values above 0x10FFFF and surrogates cannot be encoded as UTF-8, so they fail.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
      base::appendUtf8(out, value);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Three octal digits, the first one already read.
      if (in.size() < 2) return false;
      int value = e - '0';
      for (int i = 0; i < 2; ++i) {
        if (in[static_cast<std::size_t>(i)] < '0' || in[static_cast<std::size_t>(i)] > '7') return false;
        value = value * 8 + (in[static_cast<std::size_t>(i)] - '0');
      }
      if (value > 255) return false;
      in.remove_prefix(2);
      out.push_back(static_cast<char>(value));
      return true;
    }
    default: return false;
  }
}

}  // namespace

// cursor_ starts at 0 with no entries, which equals len(), so a new history is not browsing.
History::History(int max, std::string path) : max_(max), path_(std::move(path)) {}

void History::reset() {
  // Browsing means cursor_ < len(), so setting the cursor to len() is what ends it.
  cursor_ = len();
  draft_.clear();
}

void History::trim() {
  // Erases from the front so the newest max remain: four entries with max 3 lose the first one.
  if (max_ > 0 && len() > max_) entries_.erase(entries_.begin(), entries_.end() - max_);
}

void History::add(std::string_view text) {
  // A history that is switched off, or a text of only whitespace, stores nothing.
  if (max_ <= 0 || base::trimSpace(text).empty()) return;
  // Only a repeat of the newest entry is suppressed, so adding a, b, a stores all three.
  if (entries_.empty() || entries_.back() != text) {
    entries_.emplace_back(text);
    trim();
  }
  reset();
}

std::optional<std::string> History::prev(std::string_view current) {
  if (max_ <= 0 || entries_.empty()) return std::nullopt;
  // The draft is taken only on the first step, while the cursor is still len(). Later steps keep
  // it, whatever the input holds by then.
  if (!browsing()) draft_ = current;
  // At the oldest entry this returns nothing and the cursor stays at 0, so browsing goes on.
  if (cursor_ == 0) return std::nullopt;
  --cursor_;
  return entries_[static_cast<std::size_t>(cursor_)];
}

std::optional<std::string> History::next() {
  if (max_ <= 0 || !browsing()) return std::nullopt;
  ++cursor_;
  // Stepping past the newest entry puts the cursor on len(), which ends browsing. The draft is
  // returned and kept, not cleared.
  if (cursor_ == len()) return draft_;
  return entries_[static_cast<std::size_t>(cursor_)];
}

void History::seekTo(int index, std::string draft) {
  // len() is an allowed index: it places the cursor outside browsing, holding the given draft.
  if (index < 0 || index > len()) return;
  cursor_ = index;
  draft_ = std::move(draft);
}

std::optional<History::Hit> History::search(std::string_view query, int before) const {
  if (max_ <= 0 || query.empty()) return std::nullopt;
  // Smart case: any upper-case letter in the query means a byte-for-byte match; otherwise both
  // sides are lower-cased.
  const bool exact = hasUpper(query);
  const std::string lowered = exact ? std::string() : toLower(query);
  // Walks down from min(len, before)-1, so the first hit is the newest entry below before. A
  // before of 0 or less searches nothing, and before 99 with four entries starts at index 3.
  for (int i = std::min(len(), before) - 1; i >= 0; --i) {
    const std::string& entry = entries_[static_cast<std::size_t>(i)];
    const bool found =
        exact ? entry.find(query) != std::string::npos : toLower(entry).find(lowered) != std::string::npos;
    if (found) return Hit{entry, i};
  }
  return std::nullopt;
}

base::Status History::load() {
  // An empty path means the history lives in memory only; nothing is read and the entries stay as
  // they are.
  if (path_.empty()) return {};
  auto read = base::readFile(path_);
  if (!read) return base::wrapped(read.error(), "failed to read history file");
  // The read succeeded but found no file, which is not an error.
  if (!*read) return {};  // no file yet
  std::string& data = (*read)->data;

  while (!data.empty() && data.back() == '\n') data.pop_back();
  if (data.empty()) return {};
  // Entries in memory are replaced only once the file is known to hold something.
  entries_.clear();
  std::string_view rest = data;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    // With no further line feed, nl is npos and substr takes the rest of the data as the last
    // line.
    const std::string_view line = rest.substr(0, nl);
    std::optional<std::string> entry = unescapeLine(line);
    // A line that is not a valid literal is kept verbatim, so hand-written plain lines load as
    // written. Empty lines in the middle become empty entries.
    entries_.push_back(entry ? std::move(*entry) : std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The file may hold more than max lines, so trimming keeps the newest max. reset then leaves the
  // cursor after the newest entry.
  trim();
  reset();
  return {};
}

base::Status History::save() const {
  if (path_.empty()) return {};
  const std::string dir = parentDir(path_);
  if (auto made = base::makeDirs(dir); !made) return base::wrapped(made.error(), "failed to create history directory");

  // Only the newest max entries are written: with max 2 and three entries, writing starts at index
  // 1.
  std::size_t first = 0;
  if (max_ > 0 && entries_.size() > static_cast<std::size_t>(max_))
    first = entries_.size() - static_cast<std::size_t>(max_);
  std::string text;
  for (std::size_t i = first; i < entries_.size(); ++i) {
    // escapeLine output contains no line feed, so each entry takes exactly one line of the file.
    text += escapeLine(entries_[i]);
    text.push_back('\n');
  }

  // A temporary file of its own (mkstemp makes it 0600), so two chats closing at the same
  // time never write into the same file.
  std::string tmp = path_ + ".tmp-XXXXXX";
  // mkstemp fills in the XXXXXX inside tmp's own buffer, so afterwards tmp names the created file
  // that unlink and rename use.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::wrapped(sysError("open", tmp, errno), "failed to write history temp file");
  // errno is saved before close and unlink can change it. fsync puts the data on disk before the
  // rename makes the file visible.
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::wrapped(sysError("write", tmp, err), "failed to write history temp file");
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::wrapped(sysError("close", tmp, err), "failed to write history temp file");
  }
  // The rename swaps the file in one step, so the path always holds either the old file or the new
  // one. On failure the temporary file is removed and the old file stays.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::wrapped(base::Error{base::Errc::io, fmt::format("rename {} {}: {}", tmp, path_, base::errnoText(err))},
                         "failed to rename history temp file");
  }
  return {};
}

// base::quote writes a double-quoted literal, which unescapeLine reads back to the same bytes.
std::string escapeLine(std::string_view text) { return base::quote(text); }

std::optional<std::string> unescapeLine(std::string_view line) {
  // A literal needs at least an opening and a closing quote, so one character or none fails.
  if (line.size() < 2) return std::nullopt;
  const char quote = line.front();
  if (line.back() != quote) return std::nullopt;
  std::string_view in = line.substr(1, line.size() - 2);
  // A back-quoted line has no escapes; a back quote inside it makes the line invalid.
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(in);
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (!unquoteChar(in, quote, out)) return std::nullopt;
    // A single-quoted literal holds exactly one character, so anything left after the first
    // decoded one fails.
    if (quote == '\'' && !in.empty()) return std::nullopt;  // one character only
  }
  // '' holds no character and is rejected, while "" decodes to an empty string.
  if (quote == '\'' && out.empty()) return std::nullopt;
  return out;
}

// Invalid bytes are skipped one at a time. Only code points in Unicode category Lu count, such as
// É or Ω; CJK characters and digits do not.
bool hasUpper(std::string_view text) {
  while (!text.empty()) {
    const base::Utf8Decoded d = base::decodeUtf8(text);
    if (d.length == 0) {
      text.remove_prefix(1);
      continue;
    }
    if (utf8proc_category(static_cast<utf8proc_int32_t>(d.cp)) == UTF8PROC_CATEGORY_LU) return true;
    text.remove_prefix(d.length);
  }
  return false;
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    // ASCII is folded directly: 'A' (65) becomes 'a' (97).
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      text.remove_prefix(1);
      continue;
    }
    const base::Utf8Decoded d = base::decodeUtf8(text);
    if (d.length == 0) {
      // An invalid byte is copied unchanged, so the output keeps every byte of the input.
      out.push_back(static_cast<char>(b));
      text.remove_prefix(1);
      continue;
    }
    // utf8proc lower-cases the code point, so É becomes é and Σ becomes σ.
    base::appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace chat
