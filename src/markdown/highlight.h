#pragma once
// Light keyword highlighting for code blocks: keywords, strings, comments and numbers of
// common languages, one line at a time.
#include "markdown/theme.h"

#include <string_view>
#include <vector>

namespace markdown {

struct Language;

// The language named by a code block's info string ("cpp", "Python", "sh", ...), or
// nullptr when it is not one we highlight.
const Language* findLanguage(std::string_view name);

struct CodeToken {
  std::string_view text;
  mark::Kind kind = mark::Kind::codeText;
};

// Highlights one line of a code block. `inBlockComment` carries an open /* ... */ comment
// from line to line. With no language the line is one plain token.
class Highlighter {
 public:
  explicit Highlighter(const Language* language) : language_(language) {}
  std::vector<CodeToken> line(std::string_view text);

 private:
  const Language* language_;
  bool inBlockComment_ = false;
};

}  // namespace markdown
