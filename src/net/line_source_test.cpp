#include "net/line_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> allLines(net::LineSource& src) {
  std::vector<std::string> out;
  std::string line;
  for (int i = 0; i < 1000; ++i) {
    auto r = src.readLine(line);
    if (!r || !*r) break;
    out.push_back(line);
  }
  return out;
}

TEST(StringLineSource, SplitsOnLineFeedAndDropsCarriageReturn) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"last line without end", "a\nb", {"a", "b"}},
      {"blank lines kept", "\n\nx\n", {"", "", "x"}},
      {"lone cr stays inside", "a\rb\n", {"a\rb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::StringLineSource src(c.input);
    EXPECT_EQ(allLines(src), c.want);
  }
}

TEST(StringLineSource, LineOverTheLimitIsAnError) {
  std::string text = "ok\n" + std::string(11, 'x') + "\nafter\n";
  net::StringLineSource src(text, 10);
  std::string line;
  ASSERT_TRUE(src.readLine(line).value());
  EXPECT_EQ(line, "ok");
  auto r = src.readLine(line);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, base::Errc::io);
  // A line of exactly the limit, with a CRLF end, is fine.
  std::string exact = std::string(10, 'y') + "\r\n";
  net::StringLineSource ok(exact, 10);
  ASSERT_TRUE(ok.readLine(line).value());
  EXPECT_EQ(line.size(), 10u);
}

}  // namespace
