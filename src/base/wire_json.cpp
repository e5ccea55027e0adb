#include "base/wire_json.h"

#include "base/quote.h"

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// A strict recursive-descent pass over JSON text that copies it without
// insignificant white space.
class Compactor {
 public:
  // Keeps only a view of the input, so the text must outlive run().
  explicit Compactor(std::string_view in) : in_(in) {}

  // Accepts one top-level value with optional white space around it; anything after it is an
  // error, e.g. "1 2" fails at offset 2.
  Result<std::string> run() {
    skipSpace();
    if (auto st = value(0); !st) return std::unexpected(st.error());
    skipSpace();
    if (pos_ != in_.size()) return error("invalid character after top-level value");
    return std::move(out_);
  }

 private:
  // Bounds the recursion from nested objects and arrays; each level calls value with depth + 1.
  static constexpr int kMaxDepth = 10000;

  // The offset is the byte position in the input where the failure was found.
  std::unexpected<Error> error(std::string_view what) const {
    return fail(Errc::invalidInput, fmt::format("{} at offset {}", what, pos_));
  }
  // Only JSON's four white-space characters; a vertical tab or form feed is an invalid character.
  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  // Compares a prefix only, so in "trueX" the "true" is copied and the caller then rejects the
  // 'X'.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    out_.append(word);
    pos_ += word.size();
    return true;
  }

  // Picks the parser from the first character; each one consumes exactly its value and leaves pos_
  // just after it.
  Status value(int depth) {
    if (depth > kMaxDepth) return error("nesting too deep");
    if (pos_ >= in_.size()) return error("unexpected end of JSON input");
    char c = in_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true") || literal("false") || literal("null")) return {};
    return error("invalid character");
  }

  Status object(int depth) {
    out_.push_back('{');
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      out_.push_back('}');
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      // A '}' right after a comma lands here, so trailing commas in objects are rejected.
      if (pos_ >= in_.size() || in_[pos_] != '"') return error("expected object key");
      if (auto st = string(); !st) return st;
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return error("expected colon");
      out_.push_back(':');
      ++pos_;
      skipSpace();
      if (auto st = value(depth + 1); !st) return st;
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        out_.push_back(',');
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == '}') {
        out_.push_back('}');
        ++pos_;
        return {};
      }
      return error("expected comma or end of object");
    }
  }

  Status array(int depth) {
    out_.push_back('[');
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      out_.push_back(']');
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      // A ']' right after a comma fails in value as an invalid character, so trailing commas in
      // arrays are rejected too.
      if (auto st = value(depth + 1); !st) return st;
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        out_.push_back(',');
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == ']') {
        out_.push_back(']');
        ++pos_;
        return {};
      }
      return error("expected comma or end of array");
    }
  }

  // Copies a string token: valid escapes are kept as written, while raw '<', '>', '&', U+2028 and
  // U+2029 are escaped the way appendWireString writes them.
  Status string() {
    out_.push_back('"');
    ++pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        out_.push_back('"');
        ++pos_;
        return {};
      }
      if (u < 0x20) return error("invalid control character in string");
      if (c == '\\') {
        // A backslash at the very end leaves the loop and reports the end of input.
        if (pos_ + 1 >= in_.size()) break;
        char e = in_[pos_ + 1];
        if (e == 'u') {
          // Only the four hex digits are checked; the escape is copied as written.
          if (pos_ + 6 > in_.size()) break;
          for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(in_[i]))) return error("invalid escape");
          out_.append(in_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        // The only single-character escapes JSON allows.
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return error("invalid escape");
        out_.append(in_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      switch (c) {
        case '<':
          out_ += "\\u003c";
          ++pos_;
          continue;
        case '>':
          out_ += "\\u003e";
          ++pos_;
          continue;
        case '&':
          out_ += "\\u0026";
          ++pos_;
          continue;
        default: break;
      }
      auto d = decodeUtf8(in_.substr(pos_));
      if (d.length == 0) {
        out_ += "\\ufffd";
        ++pos_;
        continue;
      }
      if (d.cp == 0x2028 || d.cp == 0x2029) {
        appendUnicodeEscape(out_, static_cast<unsigned>(d.cp));
      } else {
        out_.append(in_.substr(pos_, d.length));
      }
      pos_ += d.length;
    }
    return error("unexpected end of JSON input");
  }

  // Follows JSON's grammar: optional minus, a lone 0 or digits not starting with 0, then an
  // optional fraction and exponent that each need a digit. "01" copies "0" and the caller rejects
  // the '1'; "1." fails here.
  Status number() {
    std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    auto digits = [&] {
      std::size_t s = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - s;
    };
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return error("invalid number");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return error("invalid number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return error("invalid number");
    }
    // Copied verbatim, so spellings such as 1E+2 are kept.
    out_.append(in_.substr(start, pos_ - start));
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

void appendWireString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (u < 0x20)
            appendUnicodeEscape(out, u);
          else
            out.push_back(static_cast<char>(u));
      }
      ++i;
      continue;
    }
    auto d = decodeUtf8(text.substr(i));
    if (d.length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (d.cp == 0x2028 || d.cp == 0x2029)
      appendUnicodeEscape(out, static_cast<unsigned>(d.cp));
    else
      out.append(text.substr(i, d.length));
    i += d.length;
  }
  out.push_back('"');
}

// A fresh Compactor for each call, since its position and output are never reset.
Result<std::string> compactJson(std::string_view json) { return Compactor(json).run(); }

// Writes the comma owed by the previous value; needComma_ is false right after a begin or a key,
// so a first element and a member's value get none.
void WireJsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

WireJsonWriter& WireJsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}
// No separate call: the closing brace follows the last value directly, and the closed object then
// counts as a value that the next one must follow with a comma.
WireJsonWriter& WireJsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}
WireJsonWriter& WireJsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}
WireJsonWriter& WireJsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}
// A key starts a member, so it takes the comma owed by the previous member; clearing the flag
// keeps a comma out from between the colon and the value.
WireJsonWriter& WireJsonWriter::key(std::string_view name) {
  separate();
  appendWireString(out_, name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}
WireJsonWriter& WireJsonWriter::string(std::string_view value) {
  separate();
  appendWireString(out_, value);
  needComma_ = true;
  return *this;
}
WireJsonWriter& WireJsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}
// to_string gives plain decimal digits, e.g. -5 gives "-5".
WireJsonWriter& WireJsonWriter::integer(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  needComma_ = true;
  return *this;
}
WireJsonWriter& WireJsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}
// The text is appended unchecked; it has to be one complete JSON value, such as compactJson
// returns.
WireJsonWriter& WireJsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  needComma_ = true;
  return *this;
}

}  // namespace base
