#pragma once
// Glob patterns over slash-separated paths:
//
//   *       any run of characters within one path element
//   ?       one character (one UTF-8 sequence) other than "/"
//   [abc] [a-z] [!a-z] [^a-z]   one character of (or not of) a class
//   {a,b}   any of the alternatives, which may themselves hold patterns
//   **      as a whole path element: any number of elements, zero included
//           ("**/*.go" matches "main.go" and "a/b/main.go"); elsewhere like *
//   \x      the character x itself
//
// A pattern is compiled once and can then be matched from any thread. A
// malformed pattern (an unclosed "[" or "{") matches nothing.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Glob {
 public:
  Glob() = default;
  explicit Glob(std::string_view pattern);

  // True when the pattern matches the whole path.
  bool match(std::string_view path) const;
  bool valid() const { return valid_; }
  const std::string& pattern() const { return pattern_; }

  struct Alternative;

 private:
  std::string pattern_;
  bool valid_ = false;
  std::vector<std::shared_ptr<const Alternative>> alternatives_;
};

// One-off match; compiles the pattern each time.
bool globMatch(std::string_view pattern, std::string_view path);
// True when the text holds a glob meta character (* ? [ {).
bool hasGlobMeta(std::string_view text);

}  // namespace base
