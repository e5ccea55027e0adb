#pragma once
// Double-quoted text with escapes, the form every message uses when it names a
// value ("instance \"prod\" not found"): printable characters as they are,
// \a \b \f \n \r \t \v \\ \" for those controls, \xNN for bytes that are not
// valid UTF-8, \uXXXX or \UXXXXXXXX for other non-printable characters.
#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view text);

// Appends the escaped form of `text` without the surrounding quotes.
void appendEscaped(std::string& out, std::string_view text);

// True when the code point is a graphic character or the ASCII space
// (letters, marks, numbers, punctuation, symbols).
bool isPrintable(char32_t cp);

// True for white space: the ASCII tab, line feed, vertical tab, form feed,
// carriage return and space, and the Unicode spaces (next line, no-break and
// the other separators).
bool isSpaceCodePoint(char32_t cp);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point
// and its length, or length 0 when the bytes are not valid UTF-8 (then one
// byte should be consumed as invalid).
struct Utf8Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};
Utf8Decoded decodeUtf8(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace base
