#pragma once
// The chat's input history: what the user submitted, recalled with Up and Down and found
// again by reverse search, kept across chats in a plain-text file of one quoted entry per
// line. Bounded: at most `max` entries, the oldest dropped first. Used by one thread at a
// time (loaded before the screen opens, saved after it closed); no lock.
#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

class History {
 public:
  // Keeps at most `max` entries; `max` <= 0 switches the history off. An empty `path` keeps
  // the history in memory only.
  History(int max, std::string path);

  int len() const { return static_cast<int>(entries_.size()); }
  bool enabled() const { return max_ > 0; }
  // The cursor is below the newest entry: Up/Down are walking through entries.
  bool browsing() const { return cursor_ < len(); }
  // Stops browsing and forgets the draft.
  void reset();

  // Records a submitted text (callers pass it trimmed). Blank texts and a repeat of the
  // newest entry are not stored again; either way browsing stops.
  void add(std::string_view text);
  // One step towards older entries; `current` is the text in the input, kept as the draft
  // when browsing begins. Nothing at the oldest entry or with no entries.
  std::optional<std::string> prev(std::string_view current);
  // One step towards newer entries; past the newest one browsing ends and the draft comes
  // back. Nothing when not browsing.
  std::optional<std::string> next();
  // Puts the cursor at `index` (0..len()) and keeps `draft`; other indexes change nothing.
  void seekTo(int index, std::string draft);

  struct Hit {
    std::string text;
    int index = -1;
  };
  // The newest entry below index `before` that contains `query`. A query with an upper-case
  // letter matches exactly; otherwise case is ignored.
  std::optional<Hit> search(std::string_view query, int before) const;

  // Reads the file; a missing file is not an error. Keeps the newest `max` entries.
  // Error: "failed to read history file: ...".
  base::Status load();
  // Writes the newest `max` entries through a temporary file in the same directory, then
  // renames it over the file; the directory is made 0700 and the file 0600. Errors:
  // "failed to create history directory: ...", "failed to write history temp file: ...",
  // "failed to rename history temp file: ...". A failure leaves the old file as it was.
  base::Status save() const;

  const std::vector<std::string>& entries() const { return entries_; }
  int cursor() const { return cursor_; }
  const std::string& draft() const { return draft_; }
  int max() const { return max_; }
  const std::string& path() const { return path_; }

 private:
  void trim();

  std::vector<std::string> entries_;  // oldest first
  int cursor_ = 0;                    // len() when not browsing
  std::string draft_;
  int max_;
  std::string path_;
};

// One entry as a line of the history file: a double-quoted literal with escapes, so a
// multi-line message takes one line.
std::string escapeLine(std::string_view text);
// The entry a line holds: a double-quoted literal (octal, \x, \u and \U escapes too), a
// back-quoted one taken literally, or one character in single quotes. Nothing when the
// line is none of these.
std::optional<std::string> unescapeLine(std::string_view line);

// True when `text` holds an upper-case letter of any script.
bool hasUpper(std::string_view text);
// `text` with every letter lower-cased, one character for one character (invalid bytes
// are kept).
std::string toLower(std::string_view text);

}  // namespace chat
