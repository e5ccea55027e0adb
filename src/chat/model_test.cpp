#include "chat/model.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chat {
namespace {

TEST(Model, ChartMarkerIsTenBytesAndCannotComeFromTheServer) {
  ASSERT_EQ(kChartMarker.size(), 10u);
  EXPECT_EQ(kChartMarker, std::string_view("\n\n\0CHART\0\n", 10));
  const std::string forged = "text" + std::string(kChartMarker) + "fake chart";
  const std::string stored = withoutNul(forged);
  EXPECT_EQ(stored.find(kChartMarker), std::string::npos);
  EXPECT_EQ(stored, "text\n\nCHART\nfake chart");
}

TEST(Model, StartsAsAnEmptyChatWaitingForASize) {
  const TuiModel m;
  EXPECT_TRUE(m.messages.empty());
  EXPECT_EQ(m.streamGeneration, 0);
  EXPECT_FALSE(m.ready);
  EXPECT_EQ(m.width, 80);
  EXPECT_EQ(m.height, 24);
  EXPECT_FALSE(m.history.has_value());
  EXPECT_FALSE(m.effects.program);
  EXPECT_FALSE(m.effects.cancelStream);
  EXPECT_FALSE(m.effects.cancelTunnel);
}

// A role reads back as the name it was written as, whichever way it was written (also names
// the chat never uses itself, and from several threads at once), and two roles are equal
// exactly when their names are.
TEST(Model, RoleKeepsItsName) {
  const std::string names[] = {"", "user", "assistant", std::string(kNoticeRole), "system", "tool", "Users"};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&names] {
      for (const std::string& name : names) (void)Role(name + "-" + name);
    });
  }
  writers.clear();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Role fromString(name);
    const Role fromLiteral(name.c_str());
    const Role fromView{std::string_view(name)};
    EXPECT_EQ(fromString.name(), name);
    EXPECT_EQ(fromString, fromLiteral);
    EXPECT_EQ(fromString, fromView);
    EXPECT_TRUE(fromString == name);
    EXPECT_EQ(Role(name + "-" + name).name(), name + "-" + name);
    for (const std::string& other : names) {
      if (other != name) {
        EXPECT_NE(fromString, Role(other)) << other;
      }
    }
  }
  EXPECT_EQ(Role().name(), "");
  const ChatMessage entry{"assistant", "text"};
  EXPECT_EQ(entry.role, "assistant");
  // A long conversation holds a hundred thousand entries: each stays small.
  EXPECT_LE(sizeof(ChatMessage), sizeof(std::string) + 24);
}

}  // namespace
}  // namespace chat
