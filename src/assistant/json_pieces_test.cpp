/*
 * Checks saxParsePieces against nlohmann::json::sax_parse. Each text is parsed twice: once by the
 * library in one go, and once by the piece reader, which gets the bytes in pieces of several
 * sizes. The two event lists, kept by the same recorder, must be equal. The texts come from a
 * fixed list, from damaged pairs of those texts and from one long generated body. One more test
 * checks a source that fails part way through.
 */
#include "assistant/json_pieces.h"
#include "support/json_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// The expected events come from the library's sax_parse, which is strict by default and reads the
// whole text at once.
std::vector<std::string> library(std::string_view text) {
  support::JsonEventRecorder r;
  Json::sax_parse(text, &r);
  return r.events;
}

// The text handed over in pieces of `size` bytes.
std::vector<std::string> inPieces(std::string_view text, std::size_t size) {
  support::JsonEventRecorder r;
  std::size_t at = 0;
  assistant::saxParsePieces(
      [&](std::string_view& piece) {
        // Gives `size` bytes from offset `at`. Once `at` has passed the end, the piece is empty,
        // which ends the text: "null" with size 3 gives "nul", "l", then "". The min keeps substr
        // from throwing out_of_range when `at` is past the size.
        piece = text.substr(std::min(at, text.size()), size);
        at += size;
        return true;
      },
      r);
  // The result of saxParsePieces is not checked here: a failure shows in the recorded events,
  // because the library records the same parse_error.
  return r.events;
}

void expectLikeTheLibrary(std::string_view text) {
  const std::vector<std::string> want = library(text);
  // Sizes 1, 2 and 5 split tokens, escapes and multi-byte characters at different places.
  // text.size() + 1 hands over the whole text as one piece, followed by the empty end piece.
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, text.size() + 1}) {
    SCOPED_TRACE(fmt::format("pieces of {} bytes", size));
    EXPECT_EQ(inPieces(text, size), want);
  }
}

// Texts that reach every branch of the reader: each value kind, numbers at the edges of
// their types, every escape and string error, UTF-8 at the edges of well-formedness, the
// byte-order mark, NUL as the end, line feeds before errors, and what may follow a value.
const std::vector<std::string> kTexts = {"",
                                         " ",
                                         "null",
                                         "nul",
                                         "tru",
                                         "true",
                                         "false",
                                         "fals x",
                                         "[1,2",
                                         "[1,]",
                                         R"({"a":1,})",
                                         R"({"a" 1})",
                                         "{1:2}",
                                         R"({"a":1 "b":2})",
                                         "[1 2]",
                                         "-",
                                         "-a",
                                         "01",
                                         "1.",
                                         "1.e3",
                                         "1e",
                                         "1e+",
                                         "1e+x",
                                         "1E5",
                                         "-0.5e-3",
                                         "1e999",
                                         "-1e999",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "-9223372036854775808",
                                         "-9223372036854775809",
                                         R"("abc)",
                                         R"("a\x")",
                                         R"("\u12")",
                                         R"("\u12G4")",
                                         R"("\ud800")",
                                         R"("\ud800\u0041")",
                                         R"("\ud800x")",
                                         R"("\udc00")",
                                         R"("\ud83d\ude00")",
                                         "\"\x01\"",
                                         "\"a\nb\"",
                                         "\"\t\"",
                                         "\"\x1f\"",
                                         "\"\xc3\xa9\"",
                                         "\"\xc3\"",
                                         "\"\xc3x\"",
                                         "\"\xe0\x80\x80\"",
                                         "\"\xed\xa0\x80\"",
                                         "\"\xf4\x90\x80\x80\"",
                                         "\"\xf0\x9f\x98\x80\"",
                                         "\"\xff\"",
                                         "\"\x80\"",
                                         "\xef\xbb\xbf{}",
                                         "\xef\xbb{}",
                                         "\xef",
                                         "\xefx",
                                         std::string("{}\0junk", 7),
                                         std::string("\0", 1),
                                         std::string("[\0]", 3),
                                         "{} x",
                                         "{}\n\n  x",
                                         "[\n1,\n2\n,]",
                                         "[\n1\n2\n,]{} x",
                                         "[[[[[[[",
                                         "]",
                                         "}",
                                         ":",
                                         ",",
                                         R"({"a":[1,{"b":null}],"c":"\"\\\/\b\f\n\r\t"})",
                                         "  \r\n\t [ ] ",
                                         "[1\n",
                                         R"("\)",
                                         R"("\u)",
                                         "[tru\n]",
                                         "{\"a\"\n:\n}",
                                         "@",
                                         "[-]",
                                         "[1.5,",
                                         "[.5]",
                                         "[+1]",
                                         R"({"data":{"messages":[{"id":"1"}]}})",
                                         "123abc",
                                         "0.0",
                                         "-0",
                                         "1e-400",
                                         "[1e5x]",
                                         "\"\xe2\x82\"",
                                         "\"\xe2\x82\xac\""};

TEST(JsonPieces, ReportsWhatTheLibraryReports) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(fmt::format("text {:?}", text));
    expectLikeTheLibrary(text);
  }
}

// Texts glued from two of the above with a few bytes changed, inserted or removed, as a
// damaged or hostile body would be.
TEST(JsonPieces, DamagedTextsAsTheLibrary) {
  // These are the bytes used for changes: structural characters, escape and literal letters,
  // digits and number signs, a line feed, three high bytes, a space and NUL. The explicit length
  // keeps the NUL bytes, where a C-string constructor would stop at the first one.
  const std::string alphabet("{}[]:,\"\\ntfu0123-.eE\n\x80\xc3\xff \0", 27);
  // A fixed seed means every run tries the same damaged texts, so a failure can be reproduced.
  std::mt19937 random(20261216);
  // Returns a uniform index in [0, n - 1]; every call here passes a nonzero n.
  auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int i = 0; i < 1500; ++i) {
    std::string text = kTexts[pick(kTexts.size())] + kTexts[pick(kTexts.size())];
    // Makes zero to three changes, each a replace, an insert or an erase of one byte.
    for (std::size_t changes = pick(4); changes > 0; --changes) {
      const std::size_t what = pick(3);
      // Replaces one byte. On an empty text both this case and the erase below do nothing, so the
      // text stays empty.
      if (what == 0 && !text.empty()) {
        text[pick(text.size())] = alphabet[pick(alphabet.size())];
      } else if (what == 1) {
        // Inserts at any position, the end included, which also works on an empty text.
        text.insert(pick(text.size() + 1), 1, alphabet[pick(alphabet.size())]);
      } else if (!text.empty()) {
        text.erase(pick(text.size()), 1);
      }
    }
    SCOPED_TRACE(fmt::format("text {:?}", text));
    expectLikeTheLibrary(text);
    // Stops at the first mismatch so the failure output stays short.
    if (HasFailure()) break;  // one damaged text is enough to read
  }
}

// A long body whose strings, escapes and multi-byte characters straddle the pieces, and a
// string longer than any piece.
TEST(JsonPieces, LongTextsAcrossPieces) {
  std::string body = R"({"data":{"messages":[)";
  for (int i = 0; i < 400; ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"id":"{}","n":{}.5e1,"text":"line\n\u00e9 \ud83d\ude00 {} \u20ac"}})", i, i,
                        std::string(static_cast<std::size_t>(i % 97), 'x'));
  }
  body += R"(],"long":")" + std::string(100000, 'y') + "\xc3\xa9\"}}";
  const std::vector<std::string> want = library(body);
  // Each of the 400 messages alone gives eight events (object start and end, three keys and three
  // values). More than 3200 events shows the library read the whole body, so the comparison below
  // is not between two early errors.
  ASSERT_GT(want.size(), 400u * 8);
  // Size 3 splits nearly every escape and multi-byte character. 4093 and 65536 are odd and round
  // sizes, so the cuts fall at different places.
  for (std::size_t size : {std::size_t{3}, std::size_t{4093}, std::size_t{65536}}) {
    SCOPED_TRACE(fmt::format("pieces of {} bytes", size));
    EXPECT_EQ(inPieces(body, size), want);
  }
  // Cut short inside the long string: the error names its start, read across pieces.
  const std::string cut = body.substr(0, body.size() - 50);
  // Dropping the last 50 bytes removes the five closing bytes and 45 of the y run, so the text
  // ends inside the long string.
  EXPECT_EQ(inPieces(cut, 4093), library(cut));
}

// A source that cannot go on ends the text there: whatever was read stays reported, and the
// end reads as an unexpected end of input.
TEST(JsonPieces, ASourceThatFailsEndsTheText) {
  support::JsonEventRecorder r;
  int calls = 0;
  const bool ok = assistant::saxParsePieces(
      [&](std::string_view& piece) {
        // The second call fails, which ends the text right after `{"a":[1,`.
        if (++calls > 1) return false;
        piece = R"({"a":[1,)";
        return true;
      },
      r);
  EXPECT_FALSE(ok);
  // These are the library's events for the same bytes ending there, which close with its
  // unexpected-end error.
  EXPECT_EQ(r.events, library(R"({"a":[1,)"));
  // Exactly two calls: the reader does not ask a failed source again.
  EXPECT_EQ(calls, 2);
}

}  // namespace
