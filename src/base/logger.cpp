/*
 * Formats log records as one key=value line and writes each line through a Sink shared by copies
 * of a Logger. log checks the level, then formatRecord builds the time, level, message, the
 * logger's with() attributes and the call's own attributes. Text values are quoted only when
 * logValueNeedsQuoting says so. The Sink writes the finished line under its mutex, to a file
 * descriptor or to a callback. Durations and times are formatted when their LogAttr is built and
 * are written unquoted.
 */
#include "base/logger.h"

#include "base/quote.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace base {

// Shared by every copy of a Logger; the mutex serializes whole lines so records from different
// threads never interleave.
struct Logger::Sink {
  std::mutex mu;
  LogLevel minLevel = LogLevel::info;
  int fd = -1;
  bool ownsFd = false;
  std::function<void(std::string_view)> callback;

  ~Sink() {
    // Only a descriptor opened by toFile is owned and closed; one passed to toFd stays open.
    if (ownsFd && fd >= 0) ::close(fd);
  }

  void write(std::string_view line) {
    std::lock_guard lock(mu);
    if (callback) {
      callback(line);
      return;
    }
    // The loop resumes after partial writes and retries on EINTR; any other error drops the rest
    // of the line.
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log line that cannot be written is dropped
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  // Reached only for values outside the four enumerators.
  return "INFO";
}

namespace {

// Appends `value` with up to `digits` fractional digits, trailing zeros removed.
void appendFraction(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  // Pads frac to digits places before trimming zeros. For 1050ns: whole 1, frac 50, digits 3 gives
  // "050", then "05", so the result is "1.05µs".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

bool logValueNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash and DEL are written as they are; space, '=', '"' and
      // control bytes need quotes.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    auto d = decodeUtf8(s.substr(i));
    // Bytes from 0x80 up are decoded. Invalid UTF-8, a literal U+FFFD, Unicode spaces and
    // non-printable code points all force quoting.
    if (d.length == 0 || d.cp == 0xFFFD || isSpaceCodePoint(d.cp) || !isPrintable(d.cp)) return true;
    i += d.length;
  }
  return false;
}

void appendLogValue(std::string& out, std::string_view text) {
  if (logValueNeedsQuoting(text)) {
    out += quote(text);
  } else {
    out += text;
  }
}

std::string formatLogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than a truncating cast keeps the milliseconds in 0..999 for times before 1970.
  auto secsPoint = floor<seconds>(when);  // truncated, also before 1970
  auto millis = duration_cast<milliseconds>(when - secsPoint).count();
  std::time_t secs = system_clock::to_time_t(secsPoint);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  // tm_gmtoff is the zone offset in seconds east of UTC.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // For off = -19800 this gives "-05:30".
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::string out;
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  // Negates via n + 1 so INT64_MIN does not overflow: -(INT64_MIN + 1) is INT64_MAX, and adding 1
  // in unsigned gives 2^63.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFraction(out, u / 1000, u % 1000, 3);
    out += "µs";
  } else if (u < 1000000000) {
    appendFraction(out, u / 1000000, u % 1000000, 6);
    out += "ms";
  } else {
    std::uint64_t secs = u / 1000000000;
    std::uint64_t frac = u % 1000000000;
    // For 3723.5s: 1h, (3723/60)%60 = 2m, then 3 and .5 give "1h2m3.5s". Minutes appear whenever
    // secs >= 60, so 240s gives "4m0s".
    if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
    if (secs >= 60) out += std::to_string((secs / 60) % 60) + "m";
    appendFraction(out, secs % 60, frac, 9);
    out += 's';
  }
  return out;
}

// Marked non-text so durations and times are never quoted.
LogAttr::LogAttr(std::string k, std::chrono::nanoseconds v)
    : key(std::move(k)), value(formatDuration(v)), text(false) {}
LogAttr::LogAttr(std::string k, std::chrono::system_clock::time_point v)
    : key(std::move(k)), value(formatLogTime(v)), text(false) {}

namespace {

void appendAttr(std::string& out, const LogAttr& a) {
  out += ' ';
  appendLogValue(out, a.key);
  out += '=';
  // Only text values go through the quoting check; non-text values are appended as they are.
  if (a.text) {
    appendLogValue(out, a.value);
  } else {
    out += a.value;
  }
}

std::string formatRecord(std::chrono::system_clock::time_point when, LogLevel level, std::string_view msg,
                         const std::vector<LogAttr>& first, std::initializer_list<LogAttr> rest) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  out += formatLogTime(when);
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendLogValue(out, msg);
  // The logger's own attributes come before the call's, in the order they were added.
  for (const LogAttr& a : first) appendAttr(out, a);
  for (const LogAttr& a : rest) appendAttr(out, a);
  out += '\n';
  return out;
}

}  // namespace

std::string formatLogRecord(std::chrono::system_clock::time_point when, LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& attrs) {
  return formatRecord(when, level, msg, attrs, {});
}

Logger::Logger() = default;
Logger::Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

Logger Logger::toFd(int fd, LogLevel minLevel) {
  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  sink->minLevel = minLevel;
  return Logger(std::move(sink));
}

Result<Logger> Logger::toFile(const std::filesystem::path& path, LogLevel minLevel) {
  // O_APPEND sends each write to the current end of the file; the 0600 mode applies only when the
  // file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Errc::io, fmt::format("failed to open log file {}: {}", path.string(), std::strerror(errno)));
  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  sink->ownsFd = true;
  sink->minLevel = minLevel;
  return Logger(std::move(sink));
}

Logger Logger::toSink(std::function<void(std::string_view)> callback, LogLevel minLevel) {
  auto sink = std::make_shared<Sink>();
  sink->callback = std::move(callback);
  sink->minLevel = minLevel;
  return Logger(std::move(sink));
}

Logger Logger::with(std::vector<LogAttr> attrs) const {
  // The copy shares the sink through the shared_ptr but gets its own attribute vector, so the
  // original logger's attributes are unchanged.
  Logger copy = *this;
  for (auto& a : attrs) copy.attrs_.push_back(std::move(a));
  return copy;
}

bool Logger::enabled(LogLevel level) const {
  // A default-constructed logger has no sink and so logs nothing; levels compare by their numeric
  // values, -4, 0, 4 and 8.
  return sink_ && static_cast<int>(level) >= static_cast<int>(sink_->minLevel);
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Checking first means disabled records cost no formatting.
  if (!enabled(level)) return;
  sink_->write(formatRecord(std::chrono::system_clock::now(), level, msg, attrs_, attrs));
}

}  // namespace base
