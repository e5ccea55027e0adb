#include "net/line_source.h"

#include <fmt/format.h>

#include <cstring>

namespace net {

std::size_t findLineEnd(std::string_view buffer, std::size_t from) {
  if (from >= buffer.size()) return std::string_view::npos;
  const void* hit = std::memchr(buffer.data() + from, '\n', buffer.size() - from);
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
}

base::Error lineTooLong(std::size_t maxLine) {
  return base::Error{base::Errc::io, fmt::format("line too long (more than {} bytes)", maxLine)};
}

base::Result<bool> StringLineSource::readLine(std::string& line) {
  if (pos_ >= text_.size()) return false;
  std::size_t end = findLineEnd(text_, pos_);
  std::size_t stop = end == std::string_view::npos ? text_.size() : end;
  std::size_t len = stop - pos_;
  if (len > 0 && end != std::string_view::npos && text_[stop - 1] == '\r') --len;
  if (len > maxLine_) {
    pos_ = text_.size();
    return std::unexpected(lineTooLong(maxLine_));
  }
  line.assign(text_.data() + pos_, len);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  return true;
}

}  // namespace net
