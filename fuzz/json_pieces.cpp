// The piecewise JSON reader, fed any text cut into pieces of any size: it reports the same
// events and the same error, word for word, as the library reading the whole text at once.
#include "assistant/json_pieces.h"
#include "fuzz/fuzz_check.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

class Recorder final : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> events;

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add(fmt::format("integer {}", v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(fmt::format("unsigned {}", v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    return add(fmt::format("float {} {}", v, text));
  }
  bool string(string_t& v) override { return add("string " + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool key(string_t& v) override { return add("key " + v); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override {
    add(fmt::format("error at {} after '{}': {}", at, token, e.what()));
    return false;
  }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(fuzz::text(data, size));
  const std::size_t piece = 1 + in.byte() % 16;  // the first byte: how the text is cut
  const std::string_view text = in.rest();
  Recorder whole;
  Json::sax_parse(text, &whole);
  Recorder pieces;
  std::size_t at = 0;
  assistant::saxParsePieces(
      [&](std::string_view& out) {
        out = text.substr(std::min(at, text.size()), piece);
        at += piece;
        return true;
      },
      pieces);
  fuzz::check(pieces.events.size() == whole.events.size(),
              fmt::format("{} events, want {}", pieces.events.size(), whole.events.size()));
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    fuzz::check(pieces.events[i] == whole.events[i],
                fmt::format("event {}: \"{}\", want \"{}\"", i, pieces.events[i], whole.events[i]));
  }
  return 0;
}
