#pragma once
// A point in time after which a blocking call gives up, or none. Blocking calls
// take `(std::stop_token stop, Deadline deadline)` as their last two arguments.
#include <algorithm>
#include <chrono>
#include <optional>

namespace base {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;  // no deadline
  static Deadline none() { return {}; }
  static Deadline at(Clock::time_point when) {
    Deadline d;
    d.when_ = when;
    return d;
  }
  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> d) {
    return at(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  bool isSet() const { return when_.has_value(); }
  bool expired() const { return when_ && Clock::now() >= *when_; }
  std::optional<Clock::time_point> when() const { return when_; }

  // Time left, clamped at zero; `cap` when there is no deadline.
  std::chrono::milliseconds remaining(std::chrono::milliseconds cap) const {
    if (!when_) return cap;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*when_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), cap);
  }

  // The earlier of two deadlines.
  static Deadline earliest(const Deadline& a, const Deadline& b) {
    if (!a.when_) return b;
    if (!b.when_) return a;
    return *a.when_ <= *b.when_ ? a : b;
  }

 private:
  std::optional<Clock::time_point> when_;
};

}  // namespace base
