#include "config/config.h"

#include <cctype>

namespace config {

namespace {

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Layout: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM). Seconds stop at 59;
// the date must exist in the calendar. The sum is taken in seconds, which hold
// any four-digit year, and only then brought into the clock's range.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  if (s.size() < 20) return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds frac{0};  // below one second: cannot overflow
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const seconds whole = sys_days(date).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - offset;
  // Expiry times are all this program reads: one before 1970 has long passed and one
  // beyond the clock's end never comes. Keeping every result in [epoch, end] also keeps
  // the difference of any two of them, or of one and now(), free of overflow.
  const auto end = floor<seconds>(system_clock::time_point::max()).time_since_epoch();
  if (whole < seconds::zero()) return system_clock::time_point{};
  if (whole >= end) return system_clock::time_point{floor<system_clock::duration>(end)};
  return system_clock::time_point{duration_cast<system_clock::duration>(whole + frac)};
}

}  // namespace config
