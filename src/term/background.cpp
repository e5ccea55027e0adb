/*
 * Asks the terminal on a file descriptor for its background colour and parses the reply.
 * queryBackground starts a Session with the alternate screen, cursor hiding and bracketed paste
 * left off, then writes the OSC 11 query followed by a device-attributes query. It reads until the
 * device-attributes reply appears or the budget runs out, keeping every byte it read. Only after
 * the mode is restored does parseBackgroundReply scan those bytes for an OSC 11 answer. Both
 * parsers search the raw buffer and skip keys or other replies around what they look for.
 */
#include "term/background.h"

#include "base/text.h"
#include "term/tty.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace term {
namespace {

using Clock = std::chrono::steady_clock;

// One component, "F" to "FFFF", scaled to 0..255; consumes it from `s`.
std::optional<std::uint32_t> component(std::string_view& s) {
  std::size_t n = 0;
  std::uint32_t v = 0;
  // Reads up to five hex digits so that a fifth can be seen and rejected; one to four are
  // accepted.
  for (int d; n < s.size() && n < 5 && (d = base::hexDigitValue(s[n])) >= 0; ++n)
    v = v * 16 + static_cast<std::uint32_t>(d);
  if (n == 0 || n > 4) return std::nullopt;
  s.remove_prefix(n);
  // Rounded scaling by the largest value of that digit count: 'f' is (15*255+7)/15 = 255, 'fd' is
  // 253, and '800' is (2048*255+2047)/4095 = 128.
  const std::uint32_t max = (1u << (4 * n)) - 1;
  return (v * 255 + max / 2) / max;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried; any other error or a zero write stops, leaving
    // the rest unsent.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::uint32_t> parseBackgroundReply(std::string_view bytes) {
  constexpr std::string_view kStart = "\x1b]11;";
  // Every OSC 11 start is tried in turn, so a malformed reply earlier in the input does not hide a
  // good one later.
  for (std::size_t at = bytes.find(kStart); at != std::string_view::npos; at = bytes.find(kStart, at + 1)) {
    std::string_view s = bytes.substr(at + kStart.size());
    if (s.starts_with("rgb:")) {
      s.remove_prefix(4);
    } else if (s.starts_with("rgba:")) {
      s.remove_prefix(5);
    } else {
      continue;
    }
    auto r = component(s);
    if (!r || !s.starts_with('/')) continue;
    s.remove_prefix(1);
    auto g = component(s);
    if (!g || !s.starts_with('/')) continue;
    s.remove_prefix(1);
    auto b = component(s);
    if (!b) continue;
    if (s.starts_with('/')) {  // rgba: an alpha component follows
      s.remove_prefix(1);
      if (!component(s)) continue;
    }
    // Counts only with BEL or ST right after the last component; the result is packed as 0xRRGGBB.
    if (s.starts_with('\a') || s.starts_with("\x1b\\")) return *r << 16 | *g << 8 | *b;
  }
  return std::nullopt;
}

bool hasDeviceAttributesReply(std::string_view bytes) {
  constexpr std::string_view kStart = "\x1b[?";
  for (std::size_t at = bytes.find(kStart); at != std::string_view::npos; at = bytes.find(kStart, at + 1)) {
    std::size_t i = at + kStart.size();
    while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
    // Only digits and ';' may sit between 'ESC [ ?' and 'c', so other replies with that prefix,
    // such as one ending '$y', do not count.
    if (i < bytes.size() && bytes[i] == 'c') return true;
  }
  return false;
}

BackgroundAnswer queryBackground(int inFd, int outFd, std::chrono::milliseconds budget) {
  BackgroundAnswer answer;
  // Without a terminal nothing is written and both fields stay empty.
  if (!isTerminal(inFd)) return answer;
  SessionOptions options;
  options.altScreen = false;
  options.hideCursor = false;
  options.bracketedPaste = false;
  auto session = Session::start(inFd, outFd, options);
  if (!session) return answer;
  std::string query(seq::backgroundQuery);
  // The device-attributes reply comes after any background reply, so its arrival ends the wait.
  query += seq::deviceAttributesQuery;
  writeAll(outFd, query);

  const auto deadline = Clock::now() + budget;
  // Bounded by the deadline; each pass waits for input or the time that is left.
  while (!hasDeviceAttributesReply(answer.input)) {
    // Rounded up, so a sub-millisecond remainder still gives a 1 ms poll instead of 0, which would
    // end the loop early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd fd = {inFd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout, a poll error, or readiness without POLLIN (such as a hangup) ends the wait.
    if (ready <= 0 || !(fd.revents & POLLIN)) break;
    char buf[512];
    const ssize_t n = ::read(inFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.input.append(buf, static_cast<std::size_t>(n));
  }
  (*session)->restore();
  // Parsed from everything read, after the terminal mode is back.
  answer.rgb = parseBackgroundReply(answer.input);
  return answer;
}

}  // namespace term
