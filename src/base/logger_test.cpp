/*
 * Tests the logging layer from small formatters up to whole loggers: time stamps in the zone set
 * by TZ, quoting of key=value values, duration text, full record layout, then loggers that write
 * to a callback sink, to nowhere, or to a file. Captured collects sink lines under a mutex, so any
 * thread may log into it. The file test checks that concurrent writers each leave whole lines and
 * that the file gets mode 0600.
 */
#include "base/logger.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace base {
namespace {

using namespace std::chrono;

// Builds a time point from nanoseconds since the Unix epoch; negative values give times before
// 1970.
system_clock::time_point at(std::int64_t unixNanos) { return system_clock::time_point(nanoseconds(unixNanos)); }

// POSIX TZ offsets have the opposite sign, so "UTC-2" is east of UTC and prints +02:00.
// Sub-millisecond digits are cut, not rounded: .789999999 prints .789, and -1.5 s becomes
// 23:59:58.500 rather than :59.
TEST(LogTime, TruncatesToMillisecondsWithZoneOffset) {
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t nanos;
    const char* want;
  };
  // 2024-05-01T10:34:56Z = 1714559696
  const Case cases[] = {
      {"east of UTC", "UTC-2", 1714559696'789999999, "2024-05-01T12:34:56.789+02:00"},
      {"UTC is Z", "UTC0", 1714559696'000500000, "2024-05-01T10:34:56.000Z"},
      {"west with minutes", "UTC+3:30", 1714559696'999999999, "2024-05-01T07:04:56.999-03:30"},
      {"before 1970 truncates to the past", "UTC0", -1'500000000, "1969-12-31T23:59:58.500Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv zone("TZ", c.tz);
    EXPECT_EQ(formatLogTime(at(c.nanos)), c.want);
  }
}

// Quotes appear for empty values, spaces, '=', quotes, control bytes, invalid UTF-8 and
// non-printable or space code points. A backslash or DEL alone leaves the value bare, but once
// quoted DEL is written as \x7f.
TEST(LogValue, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {"back\\slash", "back\\slash"},  // a lone backslash stays as it is
      {"del\x7f", "del\x7f"},          // DEL alone does not force quotes
      {"del\x7f and space", "\"del\\x7f and space\""},
      {"ctl\x01", "\"ctl\\x01\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},       // printable non-ASCII kept
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},  // Unicode space
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},  // non-printable format character
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
      {"https://x.example/a?b", "https://x.example/a?b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendLogValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogDuration, ReadsLikeAClock) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // 3723 s splits into 1h2m3s; below a second the unit drops to ms or ns, and 1500 ms keeps a
  // fraction as 1.5s.
  const Case cases[] = {
      {seconds(0), "0s"},           {seconds(240), "4m0s"}, {seconds(3723), "1h2m3s"}, {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {seconds(-5), "-5s"},   {nanoseconds(12), "12ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(LogRecord, LineLayout) {
  support::ScopedEnv zone("TZ", "UTC0");
  // Caller attributes follow time, level and msg in the given order; the integer 7 prints without
  // quotes.
  std::string line = formatLogRecord(at(1714559696'123000000), LogLevel::warn, "failed to poll",
                                     {{"instance", "prod"}, {"error", "request failed: boom"}, {"count", 7}});
  EXPECT_EQ(line,
            "time=2024-05-01T10:34:56.123Z level=WARN msg=\"failed to poll\" instance=prod "
            "error=\"request failed: boom\" count=7\n");
}

// The sink captures this, so a Captured must outlive every logger it makes.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger(LogLevel min) {
    return Logger::toSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        min);
  }
};

TEST(Logger, AttachedAttributesComeFirstAndLevelsFilter) {
  Captured cap;
  Logger base = cap.logger(LogLevel::warn);
  // with() returns a new logger; base itself gains no attributes, as the last line checks.
  Logger inst = base.with({{"instance", "a b"}});
  inst.info("hidden", {{"x", 1}});
  inst.warn("shown", {{"id", "r1"}});
  inst.error("also");
  base.warn("plain");
  // The info record falls below the warn minimum, leaving three lines.
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[0].find(" level=WARN msg=shown instance=\"a b\" id=r1\n"), std::string::npos) << cap.lines[0];
  EXPECT_NE(cap.lines[1].find(" level=ERROR msg=also instance=\"a b\"\n"), std::string::npos);
  EXPECT_NE(cap.lines[2].find(" msg=plain\n"), std::string::npos);
  EXPECT_FALSE(inst.enabled(LogLevel::debug));
  EXPECT_TRUE(inst.enabled(LogLevel::error));
}

TEST(Logger, DiscardWritesNothing) {
  Logger d = Logger::discard().with({{"instance", "x"}});
  EXPECT_FALSE(d.enabled(LogLevel::error));
  d.error("nothing");  // must not crash
}

// The directory name carries the process id so parallel test runs do not share a file.
TEST(Logger, FileLoggerAppendsWholeLinesFromManyThreads) {
  auto dir = std::filesystem::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "tunnel.log";
  std::filesystem::remove(path);
  {
    auto logger = Logger::toFile(path, LogLevel::debug);
    ASSERT_TRUE(logger.has_value()) << logger.error().message;
    // The threads are declared after the logger, so they are joined before it is destroyed and
    // before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = logger->with({{"instance", "i" + std::to_string(t)}});
        for (int i = 0; i < 200; ++i) mine.debug("record with some text", {{"n", i}, {"pad", std::string(100, 'x')}});
      });
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("time=")) << line;
    ASSERT_NE(line.find(" msg=\"record with some text\" instance=i"), std::string::npos) << line;
    ASSERT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
  }
  // 8 threads times 200 records give 1600 lines; a torn or interleaved write would fail a line
  // check or this count.
  EXPECT_EQ(count, 8 * 200);
  std::filesystem::remove_all(dir);
}

TEST(Logger, FileLoggerReportsOpenFailure) {
  // Opening fails because the directory is absent; the error message names the path before the
  // cause.
  auto r = Logger::toFile("/nonexistent-dir-h7/x.log", LogLevel::info);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("failed to open log file /nonexistent-dir-h7/x.log: "));
}

}  // namespace
}  // namespace base
