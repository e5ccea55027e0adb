#include "cli/console.h"

#include "base/json_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace cli::console {
namespace {

void line(FILE* stream, std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void printJSON(const nlohmann::ordered_json& value, bool indent) {
  std::string text;
  try {
    text = encodeJSON(value, indent);
  } catch (const std::exception& e) {
    error(std::string("Failed to marshal JSON: ") + e.what());
    return;
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void success(std::string_view message) { line(stdout, "✅ ", message); }
void warning(std::string_view message) { line(stderr, "⚠️  ", message); }
void error(std::string_view message) { line(stderr, "❌ ", message); }

bool debugEnabled() {
  const char* d = std::getenv("DEBUG");
  return d && *d;
}

void debug(std::string_view message) {
  if (debugEnabled()) line(stdout, "🔍 ", message);
}

std::string encodeJSON(const nlohmann::ordered_json& value, bool indent) {
  return base::escapeJsonHtml(
      value.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void json(const nlohmann::ordered_json& value) { printJSON(value, true); }
void jsonLine(const nlohmann::ordered_json& value) { printJSON(value, false); }

void SSELogger::debug(std::string_view text) { console::debug(text); }
void SSELogger::info(std::string_view text) { line(stdout, "", text); }
void SSELogger::warning(std::string_view text) { console::warning(text); }
bool SSELogger::debugEnabled() const { return console::debugEnabled(); }

}  // namespace cli::console
