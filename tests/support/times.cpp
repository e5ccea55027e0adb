/*
 * Formats the current UTC time, shifted by `seconds`, as RFC 3339 text truncated to whole seconds.
 */
#include "support/times.h"

#include <chrono>
#include <ctime>

namespace support {

std::string rfc3339FromNow(long long seconds) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace support
