/*
 * Tests the reply parsers on byte strings, and queryBackground against a real pseudo-terminal. On
 * the master side, a thread reads what the program sends and writes back a scripted answer. The
 * fixture opens the pair in SetUp and closes it in TearDown. Each case clears seen_, starts the
 * terminal thread and queries through the slave. The jthread joins at the end of its block, before
 * seen_ and the terminal mode are checked.
 */
#include "term/background.h"

#include "term/decoder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <thread>

namespace term {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundReply, ParsesTheColour) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<std::uint32_t> want;
  };
  // 'a broken one, then a good one' shows the search going on past a failed start; 'three digits'
  // shows rounding, '800' scaling to 0x80.
  const Case cases[] = {
      {"four digits, bel", "\x1b]11;rgb:ffff/ffff/ffff\a", 0xFFFFFF},
      {"four digits, st", "\x1b]11;rgb:1e1e/1e1e/1e1e\x1b\\", 0x1E1E1E},
      {"two digits", "\x1b]11;rgb:fd/f6/e3\a", 0xFDF6E3},
      {"one digit", "\x1b]11;rgb:f/0/8\a", 0xFF0088},
      {"three digits", "\x1b]11;rgb:fff/000/800\a", 0xFF0080},
      {"upper case", "\x1b]11;rgb:FFFF/0000/FFFF\a", 0xFF00FF},
      {"with alpha", "\x1b]11;rgba:ffff/ffff/ffff/ffff\a", 0xFFFFFF},
      {"after keys", "ab\x1b]11;rgb:0000/0000/0000\a\x1b[?62c", 0x000000},
      {"unterminated", "\x1b]11;rgb:ffff/ffff/ffff", std::nullopt},
      {"five digits", "\x1b]11;rgb:fffff/ffff/ffff\a", std::nullopt},
      {"two components", "\x1b]11;rgb:ffff/ffff\a", std::nullopt},
      {"not hex", "\x1b]11;rgb:gggg/ffff/ffff\a", std::nullopt},
      {"foreground reply", "\x1b]10;rgb:ffff/ffff/ffff\a", std::nullopt},
      {"no reply", "\x1b[?62;22c", std::nullopt},
      {"a broken one, then a good one", "\x1b]11;rgb:zz\a\x1b]11;rgb:ff/ff/ff\a", 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBackgroundReply(c.bytes), c.want);
  }
}

TEST(BackgroundReply, FindsTheDeviceAttributesReply) {
  struct Case {
    std::string bytes;
    bool want;
  };
  const Case cases[] = {
      {"\x1b[?62;22c", true},  {"\x1b[?1;2c", true}, {"x\x1b]11;rgb:0/0/0\a\x1b[?6c", true},
      {"\x1b[?62;22", false},  {"\x1b[62c", false},  {"\x1b[?2026;2$y", false},
      {"\x1b[?62;22x", false}, {"", false},
  };
  for (const Case& c : cases) {
    // The leading ESC is cut from the trace label so it prints readably.
    SCOPED_TRACE(c.bytes.empty() ? c.bytes : c.bytes.substr(1));
    EXPECT_EQ(hasDeviceAttributesReply(c.bytes), c.want);
  }
}

// A real pseudo-terminal; a thread plays the terminal and answers the queries it reads.
class BackgroundQuery : public ::testing::Test {
 protected:
  // The slave is what queryBackground sees as its terminal; the master side is played by the
  // thread.
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  // Starts the terminal: once both queries have come it writes `answer`. Gives up after
  // two seconds without them.
  std::jthread terminal(std::string answer) {
    // `answer` is captured by copy, so the thread keeps it after terminal() returns.
    return std::jthread([this, answer] {
      const auto giveUp = std::chrono::steady_clock::now() + 2s;
      char buf[256];
      // Waits for the device-attributes query, the second of the two, polling in 100 ms steps so
      // the give-up time is checked.
      while (seen_.find(seq::deviceAttributesQuery) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
        struct pollfd p = {master_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        // End of file or a read error ends the thread without answering.
        if (n <= 0) return;
        seen_.append(buf, static_cast<std::size_t>(n));
      }
      // An empty answer is a terminal that never replies, so queryBackground has to end on its
      // budget.
      if (!answer.empty()) [[maybe_unused]]
        ssize_t w = ::write(master_, answer.data(), answer.size());
    });
  }

  int master_ = -1, slave_ = -1;
  // Written only by the thread while it runs; the test reads it after the join.
  std::string seen_;  // what the program sent to the terminal
};

TEST_F(BackgroundQuery, AsksAndReadsTheAnswer) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"light, bel", "\x1b]11;rgb:ffff/ffff/ffff\a\x1b[?62;22c", 0xFFFFFF},
      {"dark, st", "\x1b]11;rgb:1e1e/1e1e/1e1e\x1b\\\x1b[?62;22c", 0x1E1E1E},
      {"no colour, only attributes", "\x1b[?1;2c", std::nullopt},
      {"no answer at all", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop reuses one fixture for every case, so the previous case's bytes are cleared.
    seen_.clear();
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave_, &before), 0);
    BackgroundAnswer got;
    {
      // Leaving this block joins the thread, so seen_ is complete before it is checked.
      std::jthread t = terminal(c.answer);
      // 300 ms bounds only the no-answer case; the others end when the attributes reply arrives.
      got = queryBackground(slave_, slave_, 300ms);
    }
    EXPECT_EQ(got.rgb, c.want);
    // The two queries must arrive back to back, background first.
    EXPECT_NE(seen_.find(std::string(seq::backgroundQuery) + std::string(seq::deviceAttributesQuery)),
              std::string::npos);
    // The terminal's mode is back as it was.
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    // Compared with the mode from before the query, to prove the raw mode was undone.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// Keys pressed while the answer is awaited are handed back with it, and a key decoder
// turns them into keys without the replies.
TEST_F(BackgroundQuery, KeysTypedMeanwhileAreKept) {
  BackgroundAnswer got;
  {
    // 'hi' comes before the replies, as keys typed meanwhile would.
    std::jthread t = terminal("hi\x1b]11;rgb:ffff/ffff/ffff\a\x1b[?62;22c");
    got = queryBackground(slave_, slave_, 1000ms);
  }
  EXPECT_EQ(got.rgb, 0xFFFFFFu);
  KeyDecoder decoder(50ms);
  std::vector<InputEvent> events;
  decoder.feed(got.input, events);
  decoder.flush(events);
  // The replies must give no events, leaving only the two keys.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Key>(events[0]).text, "h");
  EXPECT_EQ(std::get<Key>(events[1]).text, "i");
}

TEST(BackgroundQueryOff, NothingHappensWithoutATerminal) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  // A pipe is not a terminal, so queryBackground must return before writing anything.
  BackgroundAnswer got = queryBackground(in[0], out[1], 50ms);
  EXPECT_FALSE(got.rgb.has_value());
  char c;
  EXPECT_EQ(::read(out[0], &c, 1), -1) << "nothing was written";
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace term
