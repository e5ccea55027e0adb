#pragma once
// Asking the terminal for its background colour (OSC 11), bounded by a device-attributes
// query that every terminal answers at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace term {

namespace seq {
inline constexpr std::string_view backgroundQuery = "\x1b]11;?\x07";
inline constexpr std::string_view deviceAttributesQuery = "\x1b[c";
}  // namespace seq

struct BackgroundAnswer {
  std::optional<std::uint32_t> rgb;  // 0xRRGGBB, when the terminal told its background
  std::string input;                 // every byte read meanwhile, the replies included
};

// Puts the terminal on `inFd` into raw mode, sends the background query followed by the
// device-attributes query to `outFd`, and reads until the device-attributes reply comes or
// `budget` has passed, then puts the mode back. Terminals answer in order, so a background
// reply comes first or not at all. What was read is handed back in `input`: keys typed
// meanwhile belong to the program (a key decoder skips the replies). Does nothing when
// `inFd` is not a terminal or no session can start.
BackgroundAnswer queryBackground(int inFd, int outFd, std::chrono::milliseconds budget);

// The colour of the first OSC 11 reply in `bytes` ("ESC ] 11 ; rgb:R/G/B" with one to four
// hex digits a component, ended by BEL or ESC \), scaled to 8 bits a component.
std::optional<std::uint32_t> parseBackgroundReply(std::string_view bytes);

// Whether `bytes` holds a complete device-attributes reply ("ESC [ ? params c").
bool hasDeviceAttributesReply(std::string_view bytes);

}  // namespace term
