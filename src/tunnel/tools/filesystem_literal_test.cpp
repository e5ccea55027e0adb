/*
 * Checks that requiredLiteral gives the expected text and whole-pattern flag for a table of
 * patterns. Also checks that LiteralFinder agrees with a byte-by-byte scan over random buffers of
 * many sizes and start positions, with and without case folding.
 */
#include "tunnel/tools/filesystem_literal.h"

#include <gtest/gtest.h>

#include <random>

namespace tunnel::tools {
namespace {

TEST(RequiredLiteral, Patterns) {
  struct Case {
    const char* pattern;
    bool caseSensitive;
    const char* text;
    bool whole;
  };
  const Case cases[] = {
      {"mutex", false, "mutex", true},
      {"MuTeX", false, "mutex", true},
      {"MuTeX", true, "MuTeX", true},
      {R"(\bvoid\s+\*\w+\()", false, "void", false},
      {R"(a\.b)", true, "a.b", true},
      {"colou?r", true, "colo", false},  // the optional "u" is not required
      {"ab*c", true, "a", false},
      {"ab+c", true, "ab", false},
      {"ab{2}c", true, "a", false},
      {"x(abc|def)yz", true, "yz", false},
      {"[abc]defg", true, "defg", false},
      {"^static", true, "static", false},
      {"end$", true, "end", false},
      {"foo|bar", true, "", false},
      {"(?i)abc", true, "", false},  // flags change how the rest reads
      {"mask", false, "ma", false},  // folded "k" and "s" are left out
      {"mask", true, "mask", true},
      {"straße", true, "stra", false},
      {R"(\x41BC)", true, "", false},
      {R"(\101)", true, "", false},
      {R"(\pLword)", true, "word", false},
      {R"(\p{Greek}word)", true, "word", false},
      {"a.c", true, "a", false},
      {"x*", true, "", false},
      {R"(tab\there)", true, "", false},
      {"[", true, "", false},
      {"a)", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    RequiredLiteral r = requiredLiteral(c.pattern, c.caseSensitive);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.wholePattern, c.whole);
  }
}

// Tries each start from `from` while the text still fits, and returns npos when none does, as for
// empty data. The data is folded but the text is not, so the text must already be lower-case when
// case is ignored.
std::size_t naiveFind(std::string_view data, std::string_view text, bool caseSensitive, std::size_t from) {
  // Adding 32 maps only 'A'..'Z' to lower case; other bytes, such as those of "ä", compare
  // unchanged.
  auto fold = [&](char c) { return !caseSensitive && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = from; i + text.size() <= data.size(); ++i) {
    std::size_t j = 0;
    while (j < text.size() && fold(data[i + j]) == text[j]) ++j;
    if (j == text.size()) return i;
  }
  return std::string_view::npos;
}

// Every occurrence, wherever it falls relative to the blocks the finder
// scans, and near the end of the buffer, found as a plain scan finds it.
TEST(LiteralFinder, AgreesWithAPlainScan) {
  // A fixed seed gives the same buffers on every run, so a failure repeats.
  std::mt19937 rng(7);
  // The needles' letters in both cases, plus line ends and the two bytes of "ä", make partial and
  // case-differing occurrences frequent.
  const std::string alphabet = "mutexMUTEXab \n\xc3\xa4";
  for (const char* text : {"mutex", "m", "ex", "tEx", "a b", "\xc3\xa4x"}) {
    for (bool caseSensitive : {false, true}) {
      std::string needle = text;
      // LiteralFinder needs a lower-case text when case is ignored.
      if (!caseSensitive)
        for (char& ch : needle)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      SCOPED_TRACE(needle + (caseSensitive ? " case-sensitive" : ""));
      LiteralFinder finder(needle, caseSensitive);
      // Sizes around 16, 32 and 64 straddle the finder's block widths, and 0 gives empty data.
      for (std::size_t size : {0u, 1u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 1000u}) {
        for (int round = 0; round < 8; ++round) {
          std::string data(size, ' ');
          for (char& ch : data) ch = alphabet[rng() % alphabet.size()];
          // The step 1 + size/7 gives about eight starts, such as 0, 15, …, 90 for size 100; size
          // 0 tests only from 0.
          for (std::size_t from = 0; from <= size; from += 1 + size / 7) {
            std::size_t want = naiveFind(data, needle, caseSensitive, from);
            ASSERT_EQ(finder.find(data, from), want) << "size " << size << " from " << from;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tunnel::tools
