/*
 * Checks the wire JSON helpers against exact expected bytes: table-driven cases for
 * appendWireString and compactJson, each run under a SCOPED_TRACE naming its case, plus one
 * chained writer run building a nested object.
 */
#include "base/wire_json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(WireString, EscapesLikeTheServerEncoder) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Expected outputs are raw literals, so backslashes appear exactly as the encoder must emit
  // them; in "invalid utf8" a stray 0xff and a lone trailing lead byte each become one U+FFFD.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"two-char escapes", "a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")"},
      {"other controls lower-case hex", std::string("\x01\b\f\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line separators", "x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"invalid utf8",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"non-ascii kept", "日本 ✅", "\"日本 ✅\""},
      {"del kept", "\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendWireString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CompactJson, RemovesSpaceAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"object", "{ \"b\" : 1 ,\n \"a\" : [ true , null ] }", R"({"b":1,"a":[true,null]})"},
      {"numbers as written", "[1.0, 1e2, -0, 0.5E-3]", "[1.0,1e2,-0,0.5E-3]"},
      {"escapes kept", R"("\n\u00e9\/")", R"("\n\u00e9\/")"},
      {"html escaped", R"({"q":"<b> & </b>"})", R"({"q":"\u003cb\u003e \u0026 \u003c/b\u003e"})"},
      {"empty containers", "{ } ", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compactJson(c.in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  // Each of these must be rejected: empty text, an unclosed container, a trailing comma, a key
  // without value, a leading zero, an unterminated string, a cut literal, two values, and a raw
  // control byte in a string.
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "01", "\"x", "tru", "1 2", "\"\x01\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compactJson(bad));
  }
}

TEST(WireJsonWriter, WritesMembersInOrder) {
  WireJsonWriter w;
  w.beginObject().key("tools").beginArray();
  // raw() copies the schema text unchanged, yet the writer still inserts the comma before the next
  // member.
  w.beginObject().key("name").string("fs").key("inputSchema").raw(R"({"type":"object"})").endObject();
  w.beginObject().key("name").string("t").endObject();
  w.endArray()
      .key("tools_hash")
      .string("abc")
      .key("n")
      .integer(-3)
      .key("ok")
      .boolean(false)
      .key("x")
      .null()
      .endObject();
  EXPECT_EQ(
      w.text(),
      R"({"tools":[{"name":"fs","inputSchema":{"type":"object"}},{"name":"t"}],"tools_hash":"abc","n":-3,"ok":false,"x":null})");
}

}  // namespace
}  // namespace base
