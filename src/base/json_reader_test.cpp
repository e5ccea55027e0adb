/*
 * Tests the JSON reader: acceptance of valid and rejection of malformed text, string decoding,
 * number forms, raw text, duplicate keys and the nesting limit.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::json::Document;
using base::json::Type;

TEST(JsonReader, AcceptsValidAndRejectsInvalidText) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rows cover strictness rules: trailing commas, leading zeros, bare fractions, unquoted
  // names, raw tabs in strings, bad escapes and text after the value.
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null,"x"],"b":{}})", true},
      {"  [ ]  ", true},
      {R"("\u00e9\ud83d\ude00")", true},
      {"0", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"tru", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"\"tab\there\"", false},
      {R"("bad \q escape")", false},
      {R"("\u12G4")", false},
      {"[1] [2]", false},
      {"\"unterminated", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc;
    EXPECT_EQ(doc.parse(c.text).has_value(), c.ok);
  }
}

TEST(JsonReader, DecodesStringsAndKeepsRawText) {
  Document doc;
  // The "bad" member splices a raw invalid byte between two raw literals; it must decode to one
  // replacement character.
  std::string text = R"({"plain":"hi","esc":"a\"b\\c\n\u00e9\ud83d\ude00\/","lone":"\ud800x","bad":")"
                     "\xff"
                     R"(","n":-12,"f":0.5,"big":123456789012345678901,"raw": { "k" : [1, 2] },"dup":1,"dup":2})";
  ASSERT_TRUE(doc.parse(text));
  const auto& root = doc.root();
  ASSERT_EQ(root.type, Type::object);
  EXPECT_EQ(root.find("plain")->text, "hi");
  EXPECT_EQ(root.find("esc")->text, "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(root.find("lone")->text, "\xEF\xBF\xBDx");
  EXPECT_EQ(root.find("bad")->text, "\xEF\xBF\xBD");
  EXPECT_TRUE(root.find("n")->integral);
  EXPECT_EQ(root.find("n")->integer, -12);
  EXPECT_FALSE(root.find("f")->integral);
  EXPECT_DOUBLE_EQ(root.find("f")->number, 0.5);
  // big does not fit in 64 bits, so integral is false but parsing still succeeds.
  EXPECT_FALSE(root.find("big")->integral);
  EXPECT_EQ(root.find("raw")->raw, R"({ "k" : [1, 2] })");
  // Of the two dup members the later value wins.
  EXPECT_EQ(root.find("dup")->integer, 2);
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_EQ(root.members.front().first, "plain");
}

TEST(JsonReader, RefusesDeepNesting) {
  std::string deep(100000, '[');
  Document doc;
  // 100000 brackets exceed the depth limit. The same Document then parses a 100-level array,
  // because parse resets it first.
  EXPECT_FALSE(doc.parse(deep));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(doc.parse(ok));
}

}  // namespace
