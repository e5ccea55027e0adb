#pragma once
// Internal to the filesystem tool: finding the lines a grep pattern may match
// without running the regular expression over every byte.
//
// Most patterns hold a run of plain characters that every match must contain
// ("mutex", or "void" in "\bvoid\s+\*\w+\("). Lines without that text cannot
// match, so a search looks for the text first and runs the pattern only on
// the lines holding it; when the pattern is nothing but that text, finding it
// is the whole answer.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tunnel::tools {

struct RequiredLiteral {
  // Text every matching line contains; lower-cased when case is ignored.
  // Empty when the pattern has none that can be found by comparing bytes.
  std::string text;
  // True when a line matches exactly when it contains `text`.
  bool wholePattern = false;
};

// The longest run of plain characters that every match of the pattern (RE2
// syntax) must contain. Under case folding "k" and "s" are left out, because
// they also match the Kelvin sign and the long s, which do not contain them.
RequiredLiteral requiredLiteral(std::string_view pattern, bool caseSensitive);

// Finds a text in a buffer, optionally ignoring ASCII case, by testing the
// text's two rarest bytes sixteen or thirty-two positions at a time and
// comparing the whole text only where both are present.
class LiteralFinder {
 public:
  LiteralFinder() = default;
  // `text` must not be empty; when case is ignored it must be lower-case.
  LiteralFinder(std::string text, bool caseSensitive);

  // Position of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view data, std::size_t from) const;
  std::size_t size() const { return text_.size(); }

 private:
  bool equalAt(const char* p) const;

  std::string text_;
  bool caseSensitive_ = true;
  std::array<unsigned char, 256> fold_{};
  // The two probe positions in the text and the two byte forms each may take.
  std::size_t probe1_ = 0, probe2_ = 0;
  unsigned char lo1_ = 0, up1_ = 0, lo2_ = 0, up2_ = 0;
};

}  // namespace tunnel::tools
