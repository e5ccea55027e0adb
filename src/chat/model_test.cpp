#include "chat/model.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace chat
