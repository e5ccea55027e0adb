#pragma once
// Where frames go: the terminal, or a recording in tests.
#include "base/error.h"

#include <string_view>

namespace term {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual base::Status write(std::string_view bytes) = 0;
};

// Writes to a file descriptor, retrying short writes and interrupted calls. A terminal
// that hung up (or an output whose reader has gone) fails at once with Errc::unavailable,
// "the terminal hung up"; other failures are Errc::io.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace term
