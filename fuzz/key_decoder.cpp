// The terminal key decoder, fed any bytes: reading them in pieces of any
// size gives the same key presses and replies as reading them at once. The
// first byte seeds the piece sizes.
#include "fuzz/fuzz_check.h"
#include "term/decoder.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(fuzz::text(data, size));
  unsigned seed = in.byte() | 1u;
  const std::string_view bytes = in.rest();

  term::KeyDecoder whole(std::chrono::milliseconds(50));
  std::vector<term::InputEvent> once;
  whole.feed(bytes, once);
  whole.flush(once);

  term::KeyDecoder split(std::chrono::milliseconds(50));
  std::vector<term::InputEvent> pieces;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 7, bytes.size() - pos);
    split.feed(bytes.substr(pos, n), pieces);
    pos += n;
  }
  split.flush(pieces);
  fuzz::check(once == pieces, fmt::format("{} events at once, {} in pieces", once.size(), pieces.size()));
  return 0;
}
