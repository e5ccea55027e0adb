#pragma once
// A small, fast JSON reader that never throws. Every event line of an
// assistant reply is parsed with it, so it avoids per-character work: strings
// without escapes are views into the source text, objects keep their members
// in order, and each value remembers its raw text (kept as-is for raw JSON
// members). Errors come back as values.
//
// Strictness follows RFC 8259: one value, optional surrounding white space,
// no trailing commas, control characters only escaped. Invalid UTF-8 inside
// strings is replaced by U+FFFD, as the server's own decoder does.
#include "base/error.h"

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json {

enum class Type : unsigned char { null, boolean, number, string, array, object };

struct Value {
  Type type = Type::null;
  bool boolean = false;
  bool integral = false;  // a number without fraction or exponent that fits in 64 bits
  long long integer = 0;
  double number = 0;
  std::string_view text;                                    // decoded string value
  std::string_view raw;                                     // the value's source text
  std::vector<Value> items;                                 // array elements
  std::vector<std::pair<std::string_view, Value>> members;  // object members, in order

  bool isNull() const { return type == Type::null; }
  bool isObject() const { return type == Type::object; }
  bool isArray() const { return type == Type::array; }
  bool isString() const { return type == Type::string; }
  // The last member named `key` (later duplicates win), or nullptr.
  const Value* find(std::string_view key) const;
  const char* typeName() const;
};

// Owns the decoded text of strings that needed unescaping. The source text
// must outlive the document's values.
class Document {
 public:
  // Parses `source`; the error (Errc::invalidInput) names the offset.
  base::Status parse(std::string_view source);
  const Value& root() const { return root_; }

 private:
  friend class Parser;
  Value root_;
  std::deque<std::string> decoded_;
};

}  // namespace base::json
