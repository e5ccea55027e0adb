#pragma once
// Small text helpers shared across folders.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The value of a hexadecimal digit (either case), or -1 when `c` is none.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without ASCII white space (space, tab, line feed, carriage return, vertical tab,
// form feed) at either end.
inline std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// strerror(err) starting in lower case: "no such file or directory".
inline std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The texts with `sep` between them.
inline std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

}  // namespace base
