/*
 * Parses JSON text into a tree of Value nodes owned by a Document, using a recursive-descent
 * Parser that walks the source once with a single position index. Document::parse resets the
 * document and runs the parser. value dispatches on the first character to object, array, string,
 * number or a literal, and records the value's raw source span afterwards. Strings without
 * escapes, control bytes or invalid UTF-8 stay views into the source. Other strings are decoded
 * into the document's deque. Failures return a Status naming the byte offset where parsing
 * stopped.
 */
#include "base/json_reader.h"

#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>

#include <charconv>

namespace base::json {

namespace {

// Deeper nesting is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 512;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

const Value* Value::find(std::string_view key) const {
  // Scans from the back so the last of several members with the same name wins; lookup is linear
  // in the member count.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const char* Value::typeName() const {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return "boolean";
    case Type::number: return "number";
    case Type::string: return "string";
    case Type::array: return "array";
    case Type::object: return "object";
  }
  // Reached only for a type value outside the six enumerators.
  return "value";
}

class Parser {
 public:
  Parser(Document& doc, std::string_view src) : doc_(doc), src_(src) {}

  base::Status run() {
    skipSpace();
    // Only white space may follow the root value, so "[1] [2]" fails at the second '[' with
    // "unexpected text after the value".
    if (auto st = value(doc_.root_, 0); !st) return st;
    skipSpace();
    if (pos_ != src_.size()) return error("unexpected text after the value");
    return {};
  }

 private:
  // The offset is pos_ at the time of the call, that is, where parsing stopped.
  base::Status error(std::string_view what) const {
    return base::fail(base::Errc::invalidInput, fmt::format("invalid JSON at offset {}: {}", pos_, what));
  }

  void skipSpace() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // substr clamps at the end of the source, so "tru" at end of input just fails the comparison,
  // and pos_ moves only on a match.
  bool consume(std::string_view word) {
    if (src_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  base::Status value(Value& out, int depth) {
    // The root is depth 0 and each nested value adds one, so 513 levels of brackets parse and the
    // 514th opening bracket is refused.
    if (depth > kMaxDepth) return error("nested too deeply");
    if (pos_ >= src_.size()) return error("unexpected end of input");
    const std::size_t start = pos_;
    base::Status st;
    switch (src_[pos_]) {
      case '{': st = object(out, depth); break;
      case '[': st = array(out, depth); break;
      case '"':
        out.type = Type::string;
        st = string(out.text);
        break;
      case 't':
        if (!consume("true")) return error("invalid literal");
        out.type = Type::boolean;
        out.boolean = true;
        break;
      case 'f':
        if (!consume("false")) return error("invalid literal");
        out.type = Type::boolean;
        break;
      case 'n':
        // No assignment is needed: every Value passed in is freshly constructed, so its type is
        // already null.
        if (!consume("null")) return error("invalid literal");
        break;
      // Anything else, including a stray ']' or ',', goes to number, which reports "invalid
      // value".
      default: st = number(out); break;
    }
    if (!st) return st;
    // raw runs from the value's first character to its end, keeping inner spaces but not the
    // surrounding ones, e.g. "{ "k" : [1, 2] }".
    out.raw = src_.substr(start, pos_ - start);
    return {};
  }

  base::Status object(Value& out, int depth) {
    out.type = Type::object;
    ++pos_;  // '{'
    skipSpace();
    if (pos_ < src_.size() && src_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      // This also rejects a trailing comma: in {"a":1,} the '}' after the comma is not a quote.
      if (pos_ >= src_.size() || src_[pos_] != '"') return error("expected a member name");
      std::string_view key;
      if (auto st = string(key); !st) return st;
      skipSpace();
      if (pos_ >= src_.size() || src_[pos_] != ':') return error("expected ':'");
      ++pos_;
      skipSpace();
      // The member is appended first so its value is parsed directly into the vector element.
      out.members.emplace_back(key, Value{});
      if (auto st = value(out.members.back().second, depth + 1); !st) return st;
      skipSpace();
      if (pos_ < src_.size() && src_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < src_.size() && src_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return error("expected ',' or '}'");
    }
  }

  base::Status array(Value& out, int depth) {
    out.type = Type::array;
    ++pos_;  // '['
    skipSpace();
    if (pos_ < src_.size() && src_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      out.items.emplace_back();
      // After a comma a value is required, so in "[1,]" the ']' reaches number and fails.
      if (auto st = value(out.items.back(), depth + 1); !st) return st;
      skipSpace();
      if (pos_ < src_.size() && src_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < src_.size() && src_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return error("expected ',' or ']'");
    }
  }

  // At the opening quote. Plain strings become views of the source; others
  // are decoded into the document.
  base::Status string(std::string_view& out) {
    // begin is the first character after the opening quote.
    const std::size_t begin = ++pos_;
    std::size_t i = begin;
    const std::size_t n = src_.size();
    for (;;) {
      while (i < n) {
        unsigned char c = static_cast<unsigned char>(src_[i]);
        // The fast scan stops at the closing quote, a backslash, a control byte or any non-ASCII
        // byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
      }
      if (i >= n) {
        pos_ = i;
        return error("unterminated string");
      }
      unsigned char c = static_cast<unsigned char>(src_[i]);
      if (c == '"') {
        out = src_.substr(begin, i - begin);
        pos_ = i + 1;
        return {};
      }
      // Valid multi-byte UTF-8 stays on the fast path; only an invalid sequence forces the copying
      // path, where it is replaced.
      if (c >= 0x80) {
        auto d = base::decodeUtf8(src_.substr(i));
        if (d.length == 0) break;  // invalid: needs the decoding path
        i += d.length;
        continue;
      }
      break;  // an escape or a control character
    }
    // Everything before i is plain text, so it is copied unchanged and decoding resumes at i.
    std::string decoded(src_.substr(begin, i - begin));
    pos_ = i;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        ++pos_;
        // A deque keeps existing elements in place on push_back, so views handed out for earlier
        // strings stay valid.
        doc_.decoded_.push_back(std::move(decoded));
        out = doc_.decoded_.back();
        return {};
      }
      // An unescaped tab or newline inside a string fails here.
      if (c < 0x20) return error("control character in string");
      if (c >= 0x80) {
        auto d = base::decodeUtf8(src_.substr(pos_));
        if (d.length == 0) {
          // One replacement character per rejected byte; decoding then resumes at the following
          // byte.
          decoded += kReplacement;
          ++pos_;
        } else {
          decoded.append(src_.substr(pos_, d.length));
          pos_ += d.length;
        }
        continue;
      }
      if (c != '\\') {
        decoded += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= n) return error("unterminated escape");
      char e = src_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': decoded += '"'; break;
        case '\\': decoded += '\\'; break;
        case '/': decoded += '/'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return error("invalid \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF && src_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            int low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // hex4 advances only on success, so restoring save lets the second escape be decoded
              // on its own in the next iteration.
              pos_ = save;  // not a pair: the high half stands alone
            }
          }
          // This covers a high half with no low half after it and a low half that appears first.
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            decoded += kReplacement;  // a lone surrogate
          } else {
            base::appendUtf8(decoded, static_cast<char32_t>(cp));
          }
          break;
        }
        default: return error("invalid escape");
      }
    }
    return error("unterminated string");
  }

  // Four hex digits at pos_; -1 when they are not.
  int hex4() {
    if (pos_ + 4 > src_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexDigitValue(src_[pos_ + static_cast<std::size_t>(k)]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  base::Status number(Value& out) {
    const std::size_t start = pos_;
    const std::size_t n = src_.size();
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < n && src_[pos_] >= '0' && src_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < n && src_[pos_] == '-') ++pos_;
    // A leading 0 takes no further digits, so "01" ends the number after the 0 and run then
    // rejects the 1 as trailing text.
    if (pos_ < n && src_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return error("invalid value");
    }
    bool integral = true;
    if (pos_ < n && src_[pos_] == '.') {
      ++pos_;
      integral = false;
      // A '.' must be followed by a digit, so "1." fails here.
      if (digits() == 0) return error("invalid number");
    }
    if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < n && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (digits() == 0) return error("invalid number");
    }
    std::string_view text = src_.substr(start, pos_ - start);
    out.type = Type::number;
    if (integral) {
      // integral holds only when the whole text fits in long long; 123456789012345678901 overflows
      // and is kept only as a double.
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out.integer);
      out.integral = ec == std::errc() && p == text.data() + text.size();
    }
    // The double is always parsed as well, so integral numbers carry both forms.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out.number);
    (void)p;
    // Overflow is an error only when no integer was read, e.g. 1e400.
    if (ec == std::errc::result_out_of_range && !out.integral) return error("number out of range");
    return {};
  }

  Document& doc_;
  std::string_view src_;
  std::size_t pos_ = 0;
};

// Resetting the root and clearing decoded_ lets one Document be reused, but views from an earlier
// parse into decoded_ become invalid.
base::Status Document::parse(std::string_view source) {
  root_ = Value{};
  decoded_.clear();
  return Parser(*this, source).run();
}

}  // namespace base::json
