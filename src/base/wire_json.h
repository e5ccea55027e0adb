#pragma once
// Compact JSON text written byte for byte the way the server's own encoder
// writes it, so that request bodies and hashes over them agree with the server:
// members in the order they are written, no insignificant white space, and
// strings escaped with \" \\ \n \r \t, \u00XX (lower-case hex) for every other
// control character, \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for the
// line separators, and U+FFFD in place of invalid UTF-8.
#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Appends `text` as a quoted JSON string.
void appendWireString(std::string& out, std::string_view text);

// Removes insignificant white space from JSON text and escapes < > & U+2028
// U+2029 inside its strings; everything else (numbers, other escapes) is kept
// as written. Fails on text that is not one valid JSON value.
Result<std::string> compactJson(std::string_view json);

// Writes one JSON value incrementally. The caller is responsible for the
// structure (keys inside objects, values inside arrays); commas are automatic.
class WireJsonWriter {
 public:
  WireJsonWriter& beginObject();
  WireJsonWriter& endObject();
  WireJsonWriter& beginArray();
  WireJsonWriter& endArray();
  WireJsonWriter& key(std::string_view name);
  WireJsonWriter& string(std::string_view value);
  WireJsonWriter& boolean(bool value);
  WireJsonWriter& integer(std::int64_t value);
  WireJsonWriter& null();
  // Already-encoded JSON, written as it is (compact it first if needed).
  WireJsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace base
