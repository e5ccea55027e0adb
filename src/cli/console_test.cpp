#include "cli/console.h"

#include "support/scoped.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace cli::console {
namespace {

TEST(ConsoleJSON, IndentsAndEscapesMarkup) {
  nlohmann::ordered_json v;
  v["type"] = "text";
  v["content"] = "a < b && c > d";
  v["list"] = nlohmann::ordered_json::array({1, 2});
  v["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(encodeJSON(v, true),
            "{\n  \"type\": \"text\",\n  \"content\": \"a \\u003c b \\u0026\\u0026 c \\u003e d\",\n"
            "  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
  EXPECT_EQ(encodeJSON(v, false),
            R"({"type":"text","content":"a \u003c b \u0026\u0026 c \u003e d","list":[1,2],"empty":{}})");
}

TEST(ConsoleJSON, ReplacesInvalidUtf8InsteadOfFailing) {
  // 0xFF can never occur in UTF-8, so it is replaced by EF BF BD, the UTF-8 bytes of U+FFFD.
  nlohmann::ordered_json v = {{"s", std::string("ok\xff")}};
  EXPECT_EQ(encodeJSON(v, false), "{\"s\":\"ok\xef\xbf\xbd\"}");
}

TEST(ConsoleDebug, OnlyWhenDebugIsNonEmpty) {
  support::ScopedEnv debug("DEBUG", std::nullopt);
  EXPECT_FALSE(debugEnabled());
  debug.set("DEBUG", "");
  EXPECT_FALSE(debugEnabled());
  debug.set("DEBUG", "1");
  EXPECT_TRUE(debugEnabled());
}

}  // namespace
}  // namespace cli::console
