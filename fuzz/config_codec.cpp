// The configuration and state codec, fed any file. Whatever decodes and then
// encodes must decode again to the same records: decode, encode, decode and
// encode give the same text twice. The token expiry times read from it are
// parsed as the credential code does.
#include "base/quote.h"
#include "config/config.h"
#include "config/yaml_codec.h"
#include "fuzz/fuzz_check.h"

#include <chrono>

namespace {

template <class Record, class Decode, class Encode>
void roundTrip(std::string_view text, Decode decode, Encode encode) {
  Record first;
  if (!decode(text, first)) return;
  const auto saved = encode(first);
  if (!saved) return;  // refused with an error (text that is not UTF-8): nothing written
  Record second;
  const auto again = decode(*saved, second);
  fuzz::check(again.has_value(),
              fmt::format("saved text does not load: {}\n{}", again ? "" : again.error().message, *saved));
  const auto resaved = encode(second);
  fuzz::check(resaved.has_value() && *resaved == *saved,
              fmt::format("records changed on a save and load:\n{}\n---\n{}", *saved, resaved ? *resaved : ""));
}

}  // namespace

// An expiry time is either unreadable or one the clock holds, so that the time
// left (expiry - now) can be worked out.
void checkExpiry(const std::string& text) {
  const auto when = config::parseRFC3339(text);
  if (!when) return;
  using Clock = std::chrono::system_clock;
  fuzz::check(*when >= Clock::time_point{} && *when <= Clock::time_point::max(),
              fmt::format("expiry {} outside the clock's range", base::quote(text)));
  (void)(*when - Clock::now());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace config;
  const std::string_view text = fuzz::text(data, size);
  Config cfg;
  if (detail::decodeConfig(text, cfg)) {
    for (const auto& [name, instance] : cfg.instances) {
      checkExpiry(instance.cliTokenExpiresAt);
      checkExpiry(instance.cliRefreshExpiresAt);
    }
  }
  roundTrip<Config>(text, detail::decodeConfig, detail::encodeConfig);
  roundTrip<State>(text, detail::decodeState, detail::encodeState);
  return 0;
}
