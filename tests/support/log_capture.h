#pragma once
// A structured logger whose lines a test reads back.
#include "base/logger.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

class LogCapture {
 public:
  // `attrs` are added to every record, as an owner's logger would.
  explicit LogCapture(std::vector<base::LogAttr> attrs = {}) : attrs_(std::move(attrs)) {}

  // Logs at every level into this capture, which must outlive it.
  base::Logger logger() {
    auto l = base::Logger::toSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        base::LogLevel::debug);
    return attrs_.empty() ? l : l.with(attrs_);
  }

  // Lines containing `text`.
  std::vector<std::string> find(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  // Records at warning or error level.
  std::vector<std::string> complaints() const {
    auto out = find(" level=WARN ");
    for (auto& l : find(" level=ERROR ")) out.push_back(std::move(l));
    return out;
  }

 private:
  std::vector<base::LogAttr> attrs_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace support
