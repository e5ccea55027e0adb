/*
 * Drives a focused text area, 10 cells wide and 3 rows high with a steady cursor, through key
 * messages built from key names, then checks its value, the cursor's line and column, and the
 * rendered view. Views are compared as plain text after show turns the cursor's reverse-video and
 * reset codes into brackets. The cases cover wrapping, the hanging space, wide characters,
 * movement across wrapped and hard lines, editing keys, the Enter switch, the character limit,
 * cleaning of pasted text, the placeholder, scrolling, the gutter, blinking and the wrapped row
 * count.
 */
#include "tui/widgets/textarea.h"

#include "style/width.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tui::widgets {
namespace {

// The view with the cursor cell shown as [x] (the only styled piece with plain styles).
std::string show(const std::string& view) {
  std::string out;
  std::size_t i = 0;
  while (i < view.size()) {
    // With default styles the only escape codes are the cursor's reverse-video start and the reset
    // after it, so they map to "[" and "]".
    if (view.compare(i, 4, "\x1b[7m") == 0) {
      out += '[';
      i += 4;
    } else if (view.compare(i, 4, "\x1b[0m") == 0) {
      out += ']';
      i += 4;
    } else {
      out += view[i++];
    }
  }
  return out;
}

class TextAreaTest : public ::testing::Test {
 protected:
  TextAreaTest() {
    ta_.setWidth(10);
    ta_.setHeight(3);
    // A steady cursor is always drawn while focused, so the views do not depend on the blink
    // phase.
    ta_.setCursorMode(CursorMode::steady);
    ta_.focus();
  }
  void press(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) ta_.update(Msg(term::keyFromName(n)));
  }
  void type(std::string_view text) {
    // One key per character, as a terminal sends them.
    style::SegmentIterator it(text);
    style::Segment s;
    while (it.next(s)) ta_.update(Msg(term::keyFromName(s.text)));
  }
  void paste(std::string text) {
    term::Key k;
    // Builds a paste key directly; a paste keeps its line breaks whatever the Enter setting is.
    k.code = term::KeyCode::paste;
    k.text = std::move(text);
    ta_.update(Msg(k));
  }
  std::pair<int, int> cursor() const { return {ta_.line(), ta_.column()}; }
  TextArea ta_;
};

TEST_F(TextAreaTest, TypesAndWrapsAtWordBoundaries) {
  type("hello world");
  EXPECT_EQ(ta_.value(), "hello world");
  // At width 10 "hello " fills one row and "world" wraps; the cursor cell follows it on the second
  // row.
  EXPECT_EQ(show(ta_.view()),
            "hello     \n"
            "world[ ]    \n"
            "          ");
}

TEST_F(TextAreaTest, SpaceAtTheEdgeHangsAndCursorMovesToNextRow) {
  ta_.setWidth(5);
  type("hello world");
  EXPECT_EQ(show(ta_.view()),
            "hello\n"
            "world\n"
            "[ ]    ");
  press({"ctrl+home", "alt+right"});
  // Column 5 is the hanging space; its x equals the width, so the cursor is drawn on the first
  // cell of the next row.
  EXPECT_EQ(cursor(), (std::pair{0, 5}));  // on the hanging space: drawn at the next row's start
  EXPECT_EQ(show(ta_.view()),
            "hello\n"
            "[w]orld\n"
            "     ");
}

TEST_F(TextAreaTest, WideCharactersWrapWhole) {
  ta_.setWidth(5);
  type("日本語");
  // 日本 takes 4 of 5 cells, and 語 needs 2, so it moves whole to the next row.
  EXPECT_EQ(show(ta_.view()),
            "日本 \n"
            "語[ ]  \n"
            "     ");
}

TEST_F(TextAreaTest, MovesAcrossWrappedAndHardLines) {
  ta_.setHeight(5);
  paste("hello world\nab");
  EXPECT_EQ(cursor(), (std::pair{1, 2}));
  struct Step {
    std::string_view key;
    std::pair<int, int> want;
  };
  const Step steps[] = {
      {"up", {0, 8}},                                                    // wrapped row "world": column 2 kept
      {"up", {0, 2}},                                                    // first row
      {"up", {0, 2}},                                                    // nowhere higher
      {"down", {0, 8}},                                                  // the wanted column survives the trip
      {"down", {1, 2}},                                                  // next hard line, clamped to its end
      {"left", {1, 1}},      {"home", {1, 0}},       {"left", {0, 11}},  // across the line break
      {"right", {1, 0}},     {"end", {1, 2}},        {"ctrl+home", {0, 0}},
      {"alt+right", {0, 5}}, {"alt+right", {0, 11}}, {"alt+right", {1, 0}},
      {"alt+left", {0, 11}}, {"alt+left", {0, 6}},   {"ctrl+end", {1, 2}},
  };
  for (const Step& s : steps) {
    press({s.key});
    EXPECT_EQ(cursor(), s.want) << "after " << s.key;
  }
}

TEST_F(TextAreaTest, EditingKeys) {
  struct Case {
    std::string_view name;
    std::string start;  // cursor ends at the end of it
    std::vector<std::string_view> keys;
    std::string_view want;
    std::pair<int, int> cursor;
  };
  const std::vector<Case> cases = {
      {"backspace", "abc", {"backspace"}, "ab", {0, 2}},
      {"backspace joins lines", "ab\ncd", {"home", "backspace"}, "abcd", {0, 2}},
      {"delete", "abc", {"home", "delete"}, "bc", {0, 0}},
      {"delete joins lines", "ab\ncd", {"up", "end", "delete"}, "abcd", {0, 2}},
      {"ctrl+w deletes word", "one two  ", {"ctrl+w"}, "one ", {0, 4}},
      {"alt+backspace", "one two", {"alt+backspace"}, "one ", {0, 4}},
      {"alt+d deletes word forward", "one two", {"home", "alt+d"}, " two", {0, 0}},
      {"ctrl+u", "one two", {"left", "ctrl+u"}, "o", {0, 0}},
      {"ctrl+k", "one two", {"home", "right", "ctrl+k"}, "o", {0, 1}},
      {"ctrl+k at end joins", "ab\ncd", {"up", "end", "ctrl+k"}, "abcd", {0, 2}},
      {"typing in the middle", "ac", {"left", "b"}, "abc", {0, 2}},
      {"combining mark joins its letter", "e", {"\u0301"}, "e\u0301", {0, 1}},
      {"backspace removes whole cluster", "a👍🏽", {"backspace"}, "a", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextArea ta;
    ta.setWidth(20);
    ta.focus();
    // Each case gets a fresh, 20-cell-wide text area; setValue leaves the cursor at the end of the
    // start text.
    ta.setValue(c.start);
    for (std::string_view k : c.keys) ta.update(Msg(term::keyFromName(k)));
    EXPECT_EQ(ta.value(), c.want);
    EXPECT_EQ((std::pair{ta.line(), ta.column()}), c.cursor);
  }
}

TEST_F(TextAreaTest, EnterSwitch) {
  type("a");
  press({"enter"});
  type("b");
  EXPECT_EQ(ta_.value(), "a\nb");
  ta_.setInsertNewline(false);
  // With Enter switched off, both names for it are ignored.
  press({"enter", "ctrl+m"});
  EXPECT_EQ(ta_.value(), "a\nb");
  // A paste still brings its line breaks.
  paste("c\nd");
  EXPECT_EQ(ta_.value(), "a\nbc\nd");
  EXPECT_EQ(cursor(), (std::pair{2, 1}));
}

TEST_F(TextAreaTest, CharLimitCountsLineBreaks) {
  ta_.setCharLimit(5);
  // Typing stops once 5 characters are in.
  type("abcdefg");
  EXPECT_EQ(ta_.value(), "abcde");
  ta_.reset();
  paste("ab\ncd\nef");
  // "ab", the line break and "cd" add up to the limit of 5, so the second break and "ef" are
  // dropped.
  EXPECT_EQ(ta_.value(), "ab\ncd");
  EXPECT_EQ(ta_.length(), 5);
  ta_.setValue("0123456789");
  EXPECT_EQ(ta_.value(), "01234");
}

TEST_F(TextAreaTest, PasteCleansText) {
  paste("a\tb\x07");
  // The tab becomes four spaces and the bell control character is dropped.
  EXPECT_EQ(ta_.value(), "a    b");
}

TEST_F(TextAreaTest, PlaceholderWhenEmpty) {
  ta_.setPlaceholder("Type here");
  // The placeholder's first letter sits under the cursor, and each row is padded to 10 cells.
  EXPECT_EQ(show(ta_.view()), "[T]ype here \n          \n          ");
  ta_.blur();
  EXPECT_EQ(show(ta_.view()), "Type here \n          \n          ");
  ta_.setPlaceholder("A very long placeholder");
  // A long placeholder is cut to the content width.
  EXPECT_EQ(show(ta_.view()).substr(0, 10), "A very lon");
}

TEST_F(TextAreaTest, BlurredIgnoresKeys) {
  ta_.blur();
  type("abc");
  EXPECT_EQ(ta_.value(), "");
}

TEST_F(TextAreaTest, ScrollsToKeepCursorVisible) {
  ta_.setValue("1\n2\n3\n4\n5");
  EXPECT_EQ(show(ta_.view()), "3         \n4         \n5[ ]        ");
  press({"up", "up", "up"});
  EXPECT_EQ(show(ta_.view()), "2[ ]        \n3         \n4         ");
  ta_.setHeight(10);
  EXPECT_EQ(ta_.height(), 10);
  ta_.setMaxHeight(4);
  // Lowering the cap shrinks the height already set.
  EXPECT_EQ(ta_.height(), 4);
  ta_.setHeight(0);
  EXPECT_EQ(ta_.height(), 1);
}

TEST_F(TextAreaTest, PromptAndLineNumbers) {
  ta_.setWidth(12);
  ta_.setPrompt("> ");
  ta_.setShowLineNumbers(true);
  ta_.setValue("ab\ncd");
  // The gutter takes 4 cells and the prompt 2, leaving 6 for text; the filler row has a blank
  // gutter but still shows the prompt.
  EXPECT_EQ(show(ta_.view()),
            "  1 > ab    \n"
            "  2 > cd[ ]   \n"
            "    >       ");
}

TEST_F(TextAreaTest, CursorBlinks) {
  TextArea ta;
  ta.setWidth(5);
  ta.setHeight(1);
  Cmd c = ta.focus();
  ASSERT_EQ(c.kind(), Cmd::Kind::tick);
  Msg blink = c.tickFn()(std::chrono::steady_clock::now());
  ASSERT_TRUE(blink.is<CursorBlinkMsg>());
  EXPECT_NE(ta.view().find("\x1b[7m"), std::string::npos);
  Cmd next = ta.update(blink);
  EXPECT_EQ(next.kind(), Cmd::Kind::tick);
  // Handling the blink toggles the cursor off and returns the next tick.
  EXPECT_EQ(ta.view().find("\x1b[7m"), std::string::npos);  // off
  // A stale blink (older tag) changes nothing.
  EXPECT_FALSE(ta.update(blink));
  // A key shows the cursor again and restarts the blinking.
  Cmd restarted = ta.update(Msg(term::keyFromName("a")));
  EXPECT_EQ(restarted.kind(), Cmd::Kind::tick);
  EXPECT_NE(ta.view().find("\x1b[7m"), std::string::npos);
  // Blinks of another text area are ignored.
  TextArea other;
  other.focus();
  // The other area's message has a different id, so it changes nothing.
  EXPECT_FALSE(ta.update(other.blinkCmd().tickFn()(std::chrono::steady_clock::now())));
}

}  // namespace
}  // namespace tui::widgets

namespace tui::widgets {
namespace {

TEST(TextAreaRows, CountsWrappedRows) {
  TextArea ta;
  ta.setWidth(5);
  ta.setValue("hello world\nab");
  // "hello " (its space hangs), "world", an empty row after the full row, "ab".
  EXPECT_EQ(ta.rowCount(), 4);
}

}  // namespace
}  // namespace tui::widgets
