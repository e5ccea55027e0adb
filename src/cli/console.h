#pragma once
// Console output shared by every command: success, warning, error and debug
// lines, and JSON for scripts.
#include "assistant/types.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace cli::console {

// "✅ %s" on standard output.
void success(std::string_view message);
// "⚠️  %s" on standard error.
void warning(std::string_view message);
// "❌ %s" on standard error.
void error(std::string_view message);
// "🔍 %s" on standard output, only while DEBUG is set to a non-empty value.
void debug(std::string_view message);
bool debugEnabled();

// The lines the functions above print, each with its line feed, for a caller that
// writes them elsewhere (above a status line, say).
std::string successLine(std::string_view message);
std::string warningLine(std::string_view message);
std::string errorLine(std::string_view message);
std::string debugLine(std::string_view message);

// The value as JSON indented by two spaces per level (or compact on one line),
// with <, > and & escaped; invalid UTF-8 is replaced by U+FFFD.
std::string encodeJSON(const nlohmann::ordered_json& value, bool indent);
// Prints encodeJSON(value, true) and a newline on standard output.
void json(const nlohmann::ordered_json& value);
// Prints encodeJSON(value, false) and a newline on standard output.
void jsonLine(const nlohmann::ordered_json& value);

// The assistant client's progress on the console: info lines on standard
// output, warnings as warning lines, debug lines while DEBUG is set. Stateless.
class SSELogger final : public assistant::Logger {
 public:
  void debug(std::string_view text) override;
  void info(std::string_view text) override;
  void warning(std::string_view text) override;
  bool debugEnabled() const override;
};

}  // namespace cli::console
