#pragma once
// YAML encoding and decoding of the configuration and state records. The only
// place that sees yaml-cpp. Internal to config/.
#include "base/error.h"
#include "config/chats.h"
#include "config/config.h"
#include "config/state.h"

#include <string>
#include <string_view>

namespace config::detail {

// Decodes into `out` (path untouched). Keys the file lacks keep their empty
// values; unknown keys are ignored. Error: the parser's or a type mismatch.
base::Status decodeConfig(std::string_view text, Config& out);
base::Result<std::string> encodeConfig(const Config& cfg);

base::Status decodeState(std::string_view text, State& out);
base::Result<std::string> encodeState(const State& state);

base::Status decodeChatList(std::string_view text, std::vector<ChatEntry>& out);
base::Result<std::string> encodeChatList(const std::vector<ChatEntry>& entries);

}  // namespace config::detail
