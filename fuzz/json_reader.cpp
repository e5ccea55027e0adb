// The JSON reader, fed any text. When it accepts the text, every string value
// is valid UTF-8 (invalid bytes become U+FFFD) and every value's raw text lies
// inside the source.
#include "base/json_reader.h"
#include "base/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::Utf8Decoded d = base::decodeUtf8(s);
    if (d.length == 0) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

void walk(const base::json::Value& v, std::string_view source, int depth) {
  fuzz::check(v.raw.data() >= source.data() && v.raw.data() + v.raw.size() <= source.data() + source.size(),
              "raw text outside the source");
  if (v.isString()) fuzz::check(validUtf8(v.text), "string value is not valid UTF-8");
  for (const auto& item : v.items) walk(item, source, depth + 1);
  for (const auto& [key, member] : v.members) {
    fuzz::check(validUtf8(key), "member name is not valid UTF-8");
    walk(member, source, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source = fuzz::text(data, size);
  base::json::Document doc;
  if (!doc.parse(source)) return 0;
  walk(doc.root(), source, 0);
  return 0;
}
