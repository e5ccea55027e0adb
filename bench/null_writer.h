#pragma once
// A terminal that takes every frame and only counts its bytes.
#include "term/writer.h"

#include <cstddef>
#include <string_view>

namespace bench {

class NullWriter : public term::Writer {
 public:
  base::Status write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  std::size_t bytes_ = 0;
};

}  // namespace bench
