// The piecewise JSON reader, fed any text cut into pieces of any size: it reports the same
// events and the same error, word for word, as the library reading the whole text at once.
#include "assistant/json_pieces.h"
#include "fuzz/fuzz_check.h"
#include "support/json_events.h"

#include <fmt/format.h>

#include <string>
#include <vector>

using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(fuzz::text(data, size));
  const std::size_t piece = 1 + in.byte() % 16;  // the first byte: how the text is cut
  const std::string_view text = in.rest();
  support::JsonEventRecorder whole;
  Json::sax_parse(text, &whole);
  support::JsonEventRecorder pieces;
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
