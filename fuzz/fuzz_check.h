#pragma once
// Shared by the fuzz targets: an invariant that does not hold ends the run with
// a message, so the input that broke it is kept as a finding.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes values off the front of the input, zero once it runs out.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  template <class T>
  T value() {
    unsigned char raw[sizeof(T)] = {};
    for (unsigned char& b : raw) b = byte();
    T v;
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
  // Up to `max` bytes, as many as the next byte says.
  std::string_view chunk(std::size_t max) {
    const std::size_t want = byte() % (max + 1);
    const std::size_t n = std::min(want, data_.size());
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

}  // namespace fuzz
