#pragma once
// A source of text lines: a streamed HTTP body, or text held in memory.
#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Puts the next line, without its "\n" or "\r\n", into `line` and returns
  // true; returns false at the end of the input. May block.
  virtual base::Result<bool> readLine(std::string& line) = 0;
};

// Lines of a text held in memory, with the same line-length limit as a
// streamed body (a longer line is an Errc::io error). Never blocks.
class StringLineSource final : public LineSource {
 public:
  explicit StringLineSource(std::string_view text, std::size_t maxLine = 1024 * 1024)
      : text_(text), maxLine_(maxLine) {}
  base::Result<bool> readLine(std::string& line) override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t maxLine_;
};

// Finds the end of the first line of `buffer` starting at `from`. Returns the
// index of its "\n", or npos when there is none yet.
std::size_t findLineEnd(std::string_view buffer, std::size_t from);

// The error a line over the limit gives.
base::Error lineTooLong(std::size_t maxLine);

}  // namespace net
