#include "assistant/json_pieces.h"

#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace assistant {

namespace {

using Json = nlohmann::json;
using Sax = nlohmann::json_sax<Json>;

enum class Token {
  uninitialized,
  literalTrue,
  literalFalse,
  literalNull,
  valueString,
  valueUnsigned,
  valueInteger,
  valueFloat,
  beginArray,
  beginObject,
  endArray,
  endObject,
  nameSeparator,
  valueSeparator,
  parseError,
  endOfInput,
  literalOrValue,
};

// How the library names a token in its messages.
const char* tokenName(Token t) {
  switch (t) {
    case Token::uninitialized: return "<uninitialized>";
    case Token::literalTrue: return "true literal";
    case Token::literalFalse: return "false literal";
    case Token::literalNull: return "null literal";
    case Token::valueString: return "string literal";
    case Token::valueUnsigned:
    case Token::valueInteger:
    case Token::valueFloat: return "number literal";
    case Token::beginArray: return "'['";
    case Token::beginObject: return "'{'";
    case Token::endArray: return "']'";
    case Token::endObject: return "'}'";
    case Token::nameSeparator: return "':'";
    case Token::valueSeparator: return "','";
    case Token::parseError: return "<parse error>";
    case Token::endOfInput: return "end of input";
    case Token::literalOrValue: return "'[', '{', or a literal";
  }
  return "unknown token";
}

// Control characters as the library names them in "must be escaped" messages.
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

// The short escape a control character also has, if any.
char shortEscape(int c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// Bytes a string holds as they stand: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Whether any of eight bytes may need a look of its own in a string: a control character,
// a quote, a backslash or a byte of a multi-byte character. May say yes wrongly (a borrow
// past a real hit), never no wrongly.
bool mayHoldSpecial(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below20 = (v - 0x20 * kOnes) & ~v & kHigh;
  return ((v & kHigh) | below20 | hasZero(v ^ ('"' * kOnes)) | hasZero(v ^ ('\\' * kOnes))) != 0;
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  Reader(const JsonPieces& pieces, Sax& sax) : pieces_(pieces), sax_(sax) {}

  bool run() {
    next();
    if (!parseValues()) return false;
    if (next() != Token::endOfInput) return fail(Token::endOfInput, "value");
    return true;
  }

 private:
  static constexpr int kEnd = -1;

  // ---- Input: the current piece and the position in the whole text.

  std::size_t offset() const { return pieceStart_ + static_cast<std::size_t>(p_ - begin_); }

  // The next piece; false at the end of the text.
  bool refill() {
    if (ended_) return false;
    // The current token's text must outlive this piece: it goes into error messages.
    const std::size_t pieceEnd = pieceStart_ + static_cast<std::size_t>(end_ - begin_);
    if (tokenStart_ < pieceEnd) tail_.append(begin_ + (std::max(tokenStart_, pieceStart_) - pieceStart_), end_);
    pieceStart_ = pieceEnd;
    std::string_view piece;
    if (!pieces_(piece) || piece.empty()) {
      ended_ = true;
      begin_ = p_ = end_ = nullptr;
      return false;
    }
    begin_ = p_ = piece.data();
    end_ = piece.data() + piece.size();
    return true;
  }

  // The next byte, or kEnd; counts lines as it goes.
  int get() {
    if (p_ == end_ && !refill()) {
      readEnd_ = true;
      return kEnd;
    }
    const int c = static_cast<unsigned char>(*p_++);
    if (c == '\n') {
      ++lines_;
      lineStart_ = offset();
    }
    return c;
  }

  // The next byte without taking it, or kEnd.
  int peek() {
    if (p_ == end_ && !refill()) return kEnd;
    return static_cast<unsigned char>(*p_);
  }

  // A string or a number starts with the byte just read: the token's text starts there.
  void startToken() {
    tokenStart_ = offset() - 1;
    tail_.clear();
  }

  // The text read since the last string or number began, control characters written out.
  std::string tokenText() const {
    std::string raw = tail_;
    if (begin_ != nullptr && tokenStart_ < offset())
      raw.append(begin_ + (std::max(tokenStart_, pieceStart_) - pieceStart_), p_);
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
      if (static_cast<unsigned char>(c) <= 0x1F) {
        out += fmt::format("<U+{:04X}>", static_cast<unsigned char>(c));
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // ---- Tokens

  Token next() { return last_ = scan(); }

  Token scan() {
    if (!bomChecked_) {
      bomChecked_ = true;
      if (peek() == 0xEF) {
        get();
        if (get() != 0xBB || get() != 0xBF) return lexError("invalid BOM; must be 0xEF 0xBB 0xBF if given");
      }
    }
    numberBeforeLineFeed_ = false;
    int c = kEnd;
    for (;;) {
      if (p_ == end_ && !refill()) {
        readEnd_ = true;
        c = kEnd;
        break;
      }
      c = static_cast<unsigned char>(*p_++);
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (c == '\n') {
        ++lines_;
        lineStart_ = offset();
        continue;
      }
      break;
    }
    switch (c) {
      case '[': return Token::beginArray;
      case ']': return Token::endArray;
      case '{': return Token::beginObject;
      case '}': return Token::endObject;
      case ':': return Token::nameSeparator;
      case ',': return Token::valueSeparator;
      case 't': return scanLiteral("true", Token::literalTrue);
      case 'f': return scanLiteral("false", Token::literalFalse);
      case 'n': return scanLiteral("null", Token::literalNull);
      case '"': return scanString();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return scanNumber(c);
      case '\0':  // a NUL ends the text, as it ends a C string
      case kEnd: return Token::endOfInput;
      default: return lexError("invalid literal");
    }
  }

  Token lexError(const char* message) {
    error_ = message;
    return Token::parseError;
  }

  Token scanLiteral(std::string_view literal, Token type) {
    for (std::size_t i = 1; i < literal.size(); ++i) {
      if (get() != static_cast<unsigned char>(literal[i])) return lexError("invalid literal");
    }
    return type;
  }

  Token scanString() {
    startToken();
    buffer_.clear();
    for (;;) {
      // The run of bytes that stand for themselves, eight at a time while it lasts.
      const char* s = p_;
      while (end_ - s >= 8) {
        std::uint64_t v;
        std::memcpy(&v, s, 8);
        if (mayHoldSpecial(v)) break;
        s += 8;
      }
      while (s != end_ && kPlain[static_cast<unsigned char>(*s)]) ++s;
      buffer_.append(p_, s);
      p_ = s;
      if (p_ == end_) {
        if (refill()) continue;  // the run goes on in the next piece
        readEnd_ = true;
        return lexError("invalid string: missing closing quote");
      }
      const int c = get();
      if (c == '"') return Token::valueString;
      if (c == '\\') {
        if (!escape()) return Token::parseError;
      } else if (c < 0x20) {
        controlMessage_ = fmt::format("invalid string: control character U+{0:04X} ({1}) must be escaped to \\u{0:04X}",
                                      c, kControlNames[static_cast<std::size_t>(c)]);
        if (char e = shortEscape(c)) controlMessage_ += fmt::format(" or \\{}", e);
        return lexError(controlMessage_.c_str());
      } else if (!multiByte(c)) {
        return lexError("invalid string: ill-formed UTF-8 byte");
      }
    }
  }

  // A character of two to four bytes whose first byte is `lead`: its bytes must lie in the
  // ranges well-formed UTF-8 allows (no overlong forms, no surrogates, nothing past U+10FFFF).
  bool multiByte(int lead) {
    struct Range {
      int low, high;
    };
    std::array<Range, 3> ranges{};
    std::size_t count = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      ranges = {{{0x80, 0xBF}}};
      count = 1;
    } else if (lead == 0xE0) {
      ranges = {{{0xA0, 0xBF}, {0x80, 0xBF}}};
      count = 2;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      ranges = {{{0x80, 0xBF}, {0x80, 0xBF}}};
      count = 2;
    } else if (lead == 0xED) {
      ranges = {{{0x80, 0x9F}, {0x80, 0xBF}}};
      count = 2;
    } else if (lead == 0xF0) {
      ranges = {{{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}};
      count = 3;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      ranges = {{{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}};
      count = 3;
    } else if (lead == 0xF4) {
      ranges = {{{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}};
      count = 3;
    } else {
      return false;
    }
    buffer_.push_back(static_cast<char>(lead));
    for (std::size_t i = 0; i < count; ++i) {
      const int c = get();
      if (c < ranges[i].low || c > ranges[i].high) return false;
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }

  // What follows a backslash in a string.
  bool escape() {
    const int c = get();
    switch (c) {
      case '"': buffer_.push_back('"'); return true;
      case '\\': buffer_.push_back('\\'); return true;
      case '/': buffer_.push_back('/'); return true;
      case 'b': buffer_.push_back('\b'); return true;
      case 'f': buffer_.push_back('\f'); return true;
      case 'n': buffer_.push_back('\n'); return true;
      case 'r': buffer_.push_back('\r'); return true;
      case 't': buffer_.push_back('\t'); return true;
      case 'u': return unicodeEscape();
      default: lexError("invalid string: forbidden character after backslash"); return false;
    }
  }

  // Four hex digits; -1 at the first byte that is none.
  int codePoint() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = get();
      const int digit = c == kEnd ? -1 : base::hexDigitValue(static_cast<char>(c));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  bool unicodeEscape() {
    static constexpr const char* kHex = "invalid string: '\\u' must be followed by 4 hex digits";
    static constexpr const char* kLowMissing =
        "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    auto refuse = [this](const char* message) {
      lexError(message);
      return false;
    };
    int code = codePoint();
    if (code == -1) return refuse(kHex);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (get() != '\\' || get() != 'u') return refuse(kLowMissing);
      const int low = codePoint();
      if (low == -1) return refuse(kHex);
      if (low < 0xDC00 || low > 0xDFFF) return refuse(kLowMissing);
      code = ((code - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return refuse("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
    }
    base::appendUtf8(buffer_, static_cast<char32_t>(code));
    return true;
  }

  void digits() {
    for (int c = peek(); isDigit(c); c = peek()) {
      buffer_.push_back(static_cast<char>(c));
      ++p_;
    }
  }

  // A number whose first byte (a digit or '-') was just read.
  Token scanNumber(int first) {
    startToken();
    buffer_.assign(1, static_cast<char>(first));
    Token type = Token::valueUnsigned;
    if (first == '-') {
      type = Token::valueInteger;
      first = get();
      if (!isDigit(first)) return lexError("invalid number; expected digit after '-'");
      buffer_.push_back(static_cast<char>(first));
    }
    if (first != '0') digits();
    int c = peek();
    if (c == '.') {
      ++p_;
      buffer_.push_back('.');
      type = Token::valueFloat;
      c = get();
      if (!isDigit(c)) return lexError("invalid number; expected digit after '.'");
      buffer_.push_back(static_cast<char>(c));
      digits();
      c = peek();
    }
    if (c == 'e' || c == 'E') {
      ++p_;
      buffer_.push_back(static_cast<char>(c));
      type = Token::valueFloat;
      c = get();
      if (c == '+' || c == '-') {
        buffer_.push_back(static_cast<char>(c));
        c = get();
        if (!isDigit(c)) return lexError("invalid number; expected digit after exponent sign");
      } else if (!isDigit(c)) {
        return lexError("invalid number; expected '+', '-', or digit after exponent");
      }
      buffer_.push_back(static_cast<char>(c));
      digits();
    }
    // The library reads the byte after a number and puts it back; a line feed put back
    // leaves its column at 0 until the next byte is read.
    numberBeforeLineFeed_ = peek() == '\n';
    errno = 0;
    if (type == Token::valueUnsigned) {
      unsigned_ = std::strtoull(buffer_.c_str(), nullptr, 10);
      if (errno == 0) return type;
    } else if (type == Token::valueInteger) {
      integer_ = std::strtoll(buffer_.c_str(), nullptr, 10);
      if (errno == 0) return type;
    }
    float_ = std::strtod(buffer_.c_str(), nullptr);
    return Token::valueFloat;
  }

  // ---- Errors, worded and placed as the library words and places them.

  bool fail(Token expected, const char* context) {
    std::string message = fmt::format("syntax error while parsing {} - ", context);
    const std::string token = tokenText();
    if (last_ == Token::parseError) {
      message += fmt::format("{}; last read: '{}'", error_, token);
    } else {
      message += fmt::format("unexpected {}", tokenName(last_));
    }
    if (expected != Token::uninitialized) message += fmt::format("; expected {}", tokenName(expected));
    const std::size_t read = offset() + (readEnd_ ? 1 : 0);
    nlohmann::detail::position_t position;
    position.chars_read_total = read;
    position.chars_read_current_line = numberBeforeLineFeed_ ? 0 : read - lineStart_;
    position.lines_read = lines_;
    return sax_.parse_error(read, token, nlohmann::detail::parse_error::create(101, position, message, nullptr));
  }

  // ---- Values: the library's loop, a container stack instead of recursion.

  // One value and everything in it, starting at the token just read.
  bool parseValues() {
    std::vector<bool> inArray;  // per open container: an array (true) or an object
    bool valueDone = false;
    for (;;) {
      if (!valueDone) {
        switch (last_) {
          case Token::beginObject:
            if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
            if (next() == Token::endObject) {
              if (!sax_.end_object()) return false;
              break;
            }
            if (!memberName()) return false;
            inArray.push_back(false);
            next();
            continue;
          case Token::beginArray:
            if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
            if (next() == Token::endArray) {
              if (!sax_.end_array()) return false;
              break;
            }
            inArray.push_back(true);
            continue;
          case Token::valueFloat:
            if (!std::isfinite(float_)) {
              const std::string token = tokenText();
              return sax_.parse_error(offset(), token,
                                      nlohmann::detail::out_of_range::create(
                                          406, fmt::format("number overflow parsing '{}'", token), nullptr));
            }
            if (!sax_.number_float(float_, buffer_)) return false;
            break;
          case Token::literalFalse:
            if (!sax_.boolean(false)) return false;
            break;
          case Token::literalNull:
            if (!sax_.null()) return false;
            break;
          case Token::literalTrue:
            if (!sax_.boolean(true)) return false;
            break;
          case Token::valueInteger:
            if (!sax_.number_integer(integer_)) return false;
            break;
          case Token::valueString:
            if (!sax_.string(buffer_)) return false;
            break;
          case Token::valueUnsigned:
            if (!sax_.number_unsigned(unsigned_)) return false;
            break;
          case Token::parseError: return fail(Token::uninitialized, "value");
          default: return fail(Token::literalOrValue, "value");
        }
      }
      valueDone = false;
      // A value is complete.
      if (inArray.empty()) return true;
      if (inArray.back()) {
        if (next() == Token::valueSeparator) {
          next();
          continue;
        }
        if (last_ != Token::endArray) return fail(Token::endArray, "array");
        if (!sax_.end_array()) return false;
        inArray.pop_back();
        valueDone = true;
        continue;
      }
      if (next() == Token::valueSeparator) {
        next();
        if (!memberName()) return false;
        next();
        continue;
      }
      if (last_ != Token::endObject) return fail(Token::endObject, "object");
      if (!sax_.end_object()) return false;
      inArray.pop_back();
      valueDone = true;
    }
  }

  // A member's name and the colon after it, the name being the token just read.
  bool memberName() {
    if (last_ != Token::valueString) return fail(Token::valueString, "object key");
    if (!sax_.key(buffer_)) return false;
    if (next() != Token::nameSeparator) return fail(Token::nameSeparator, "object separator");
    return true;
  }

  const JsonPieces& pieces_;
  Sax& sax_;

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t pieceStart_ = 0;  // where begin_ is in the whole text
  bool ended_ = false;
  bool bomChecked_ = false;

  std::size_t lines_ = 0;              // line feeds read
  std::size_t lineStart_ = 0;          // the offset after the last of them
  bool readEnd_ = false;               // a read met the end of the text (it counts in positions)
  bool numberBeforeLineFeed_ = false;  // the token just read is a number a line feed follows

  // The current token's text begins at tokenStart_; what of it lay in earlier pieces is tail_.
  std::size_t tokenStart_ = 0;
  std::string tail_;

  Token last_ = Token::uninitialized;
  const char* error_ = "";
  std::string controlMessage_;
  std::string buffer_;  // a string's value or a number's text
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
};

}  // namespace

bool saxParsePieces(const JsonPieces& pieces, nlohmann::json_sax<nlohmann::json>& sax) {
  Reader reader(pieces, sax);
  return reader.run();
}

}  // namespace assistant
