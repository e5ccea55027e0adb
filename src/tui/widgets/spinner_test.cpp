/*
 * Checks the spinner's tick chain, its styled rendering and its clock-driven view. A tick command
 * delivers a message after its delay, and update advances the frame and returns the next tick only
 * when that message belongs to this spinner's current chain. Messages from another spinner, or a
 * second use of the same tag, return an empty command and leave the frame as it is.
 */
#include "tui/widgets/spinner.h"

#include <gtest/gtest.h>

namespace tui::widgets {
namespace {

// Runs a tick command's function at once with the current time and returns the message it would
// deliver after its delay, so the tests need no event loop.
Msg fire(const Cmd& c) { return c.tickFn()(std::chrono::steady_clock::now()); }

TEST(Spinner, AdvancesOnlyOnItsOwnCurrentTick) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(100));
  Spinner other({"x", "y"}, std::chrono::milliseconds(100));
  Cmd first = s.tick();
  ASSERT_EQ(first.kind(), Cmd::Kind::tick);
  EXPECT_EQ(first.delay(), std::chrono::milliseconds(100));
  Cmd duplicate = s.tick();  // a second chain started by mistake

  // A tick from a different spinner is not this spinner's, so update returns an empty (false)
  // command and the frame stays on "a".
  EXPECT_FALSE(s.update(fire(other.tick())));
  EXPECT_EQ(s.frame(), "a");
  // Firing the first tick advances one frame and hands back the command that continues the chain.
  Cmd next = s.update(fire(first));
  EXPECT_TRUE(next);
  EXPECT_EQ(s.frame(), "b");
  EXPECT_FALSE(s.update(fire(duplicate)));  // same tag, already used: the chain ends
  EXPECT_EQ(s.frame(), "b");
  s.update(fire(next));
  EXPECT_EQ(s.frame(), "c");
}

TEST(Spinner, ViewUsesStyle) {
  style::setColorProfile(style::ColorProfile::trueColor);
  Spinner s({"⣾ "}, std::chrono::milliseconds(100));
  style::Style st;
  st.foreground(style::Color::hex("#FF6B35"));
  s.setStyle(st);
  EXPECT_EQ(s.view(), "\x1b[38;2;255;107;53m⣾ \x1b[0m");
}

TEST(Spinner, ViewAfterFollowsTheClockAndWraps) {
  style::setColorProfile(style::ColorProfile::noColor);
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(100));
  using std::chrono::milliseconds;
  struct Case {
    milliseconds elapsed;
    const char* want;
  };
  // At 100 ms per frame over three frames, 250 ms gives index 2 ("c") and 300 ms gives index 3,
  // which wraps to 0 ("a"); a negative elapsed time shows the first frame.
  const Case cases[] = {{milliseconds(0), "a"},   {milliseconds(99), "a"},  {milliseconds(100), "b"},
                        {milliseconds(250), "c"}, {milliseconds(300), "a"}, {milliseconds(-5), "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(s.viewAfter(c.elapsed), c.want);
  }
  EXPECT_EQ(s.frame(), "a") << "the clock-driven view leaves the ticked frame alone";
}

}  // namespace
}  // namespace tui::widgets
