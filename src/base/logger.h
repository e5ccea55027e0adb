#pragma once
// A structured logger writing one plain-text line per record:
//
//   time=2024-05-01T12:34:56.789+02:00 level=INFO msg="tools registered" instance=prod count=7
//
// The time is local, truncated to milliseconds, with its zone offset ("Z" for
// UTC). Values that are empty or contain a space, "=", a double quote, a
// control byte, invalid UTF-8, a Unicode space or another non-printable
// character are written double-quoted with escapes (base::quote); everything
// else is written as it is. Attributes attached with `with` come before the
// record's own.
//
// A Logger is a small value; copies share the same sink. Records from any
// number of threads are written whole, one write per line, never interleaved.
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class LogLevel { debug = -4, info = 0, warn = 4, error = 8 };

std::string_view levelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

// One key=value pair. The value is kept as text together with whether it may
// need quoting (numbers and times never do).
struct LogAttr {
  std::string key;
  std::string value;
  bool text = true;

  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::int64_t v) : key(std::move(k)), value(std::to_string(v)), text(false) {}
  LogAttr(std::string k, int v) : LogAttr(std::move(k), static_cast<std::int64_t>(v)) {}
  LogAttr(std::string k, std::size_t v) : LogAttr(std::move(k), static_cast<std::int64_t>(v)) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false"), text(false) {}
  LogAttr(std::string k, std::chrono::nanoseconds v);               // "1h2m3.5s", "4m0s", "0s"
  LogAttr(std::string k, std::chrono::system_clock::time_point v);  // as the record time
  LogAttr(std::string k, const Error& err) : key(std::move(k)), value(err.message) {}
};

// The record line for the given time, with its trailing newline.
std::string formatLogRecord(std::chrono::system_clock::time_point when, LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& attrs);
// Local time with milliseconds (truncated) and zone offset.
std::string formatLogTime(std::chrono::system_clock::time_point when);
// The duration text: hours, minutes and seconds ("1h2m3s", "4m0s", "1.5s",
// "0s"); below one second "250ms", "3µs", "12ns".
std::string formatDuration(std::chrono::nanoseconds d);
// Appends `text` as a value: as it is, or quoted when it needs quoting.
void appendLogValue(std::string& out, std::string_view text);
bool logValueNeedsQuoting(std::string_view text);

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  static Logger discard() { return Logger(); }
  // Writes to a file descriptor the caller keeps open (e.g. 2).
  static Logger toFd(int fd, LogLevel minLevel);
  // Appends to a file, created with permission 0600 (directories are not
  // created). Error: "failed to open log file %s: %w".
  static Result<Logger> toFile(const std::filesystem::path& path, LogLevel minLevel);
  // Hands each formatted line (with its newline) to `sink`, under the
  // logger's lock.
  static Logger toSink(std::function<void(std::string_view)> sink, LogLevel minLevel);

  // A logger sharing this one's sink whose records carry `attrs` first.
  Logger with(std::vector<LogAttr> attrs) const;

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(LogLevel::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(LogLevel::warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::error, msg, attrs);
  }

  struct Sink;

 private:
  explicit Logger(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> sink_;
  std::vector<LogAttr> attrs_;
};

}  // namespace base
