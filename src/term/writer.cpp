/*
 * Writes a whole buffer to a file descriptor, looping over partial writes, EINTR and a full
 * non-blocking output, and sorting other errors into hang-up or I/O failures.
 */
#include "term/writer.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace term {

base::Status FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full non-blocking output waits up to one second for room and then retries, with no limit
      // on how often.
      if (errno == EAGAIN) {
        struct pollfd p {
          fd_, POLLOUT, 0
        };
        ::poll(&p, 1, 1000);
        continue;
      }
      if (errno == EIO || errno == ENXIO || errno == EPIPE)
        return base::fail(base::Errc::unavailable, "the terminal hung up");
      return base::fail(base::Errc::io, fmt::format("failed to write to the terminal: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace term
