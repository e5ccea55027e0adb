/*
 * Builds the console's prefixed lines and writes each one with an immediate flush: success and
 * debug lines go to standard output, warnings and errors to standard error. JSON goes through
 * encodeJSON, which dumps the value, replaces invalid UTF-8 and then escapes markup characters.
 * printJSON turns an encoding exception into an error line, so nothing is printed on standard
 * output in that case. SSELogger forwards to the same writers, so it uses the same streams and the
 * same DEBUG check.
 */
#include "cli/console.h"

#include "base/json_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace cli::console {
namespace {

std::string lineText(std::string_view prefix, std::string_view message) {
  std::string text;
  // Room for the prefix, the message and the line feed, so the appends below allocate once.
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  return text;
}

void write(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushing after every line keeps standard output and standard error lines in the order they
  // were written when both reach the same terminal.
  std::fflush(stream);
}

void printJSON(const nlohmann::ordered_json& value, bool indent) {
  std::string text;
  // A thrown encoding error becomes an error line on standard error, so a script reading standard
  // output never gets partial JSON.
  try {
    text = encodeJSON(value, indent);
  } catch (const std::exception& e) {
    error(std::string("Failed to marshal JSON: ") + e.what());
    return;
  }
  // The line feed is added after encoding, so encodeJSON's own result has no trailing newline.
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string successLine(std::string_view message) { return lineText("✅ ", message); }
std::string warningLine(std::string_view message) { return lineText("⚠️  ", message); }
std::string errorLine(std::string_view message) { return lineText("❌ ", message); }
std::string debugLine(std::string_view message) { return lineText("🔍 ", message); }

void success(std::string_view message) { write(stdout, successLine(message)); }
void warning(std::string_view message) { write(stderr, warningLine(message)); }
void error(std::string_view message) { write(stderr, errorLine(message)); }

bool debugEnabled() {
  const char* d = std::getenv("DEBUG");
  // An unset DEBUG and DEBUG="" both count as off; any non-empty value, even "0", turns debug
  // lines on.
  return d && *d;
}

void debug(std::string_view message) {
  if (debugEnabled()) write(stdout, debugLine(message));
}

std::string encodeJSON(const nlohmann::ordered_json& value, bool indent) {
  // Indent 2 or -1 (compact), ensure_ascii false so non-ASCII text stays as UTF-8, and the replace
  // handler emits U+FFFD for invalid bytes instead of throwing.
  return base::escapeJsonHtml(
      value.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void json(const nlohmann::ordered_json& value) { printJSON(value, true); }
void jsonLine(const nlohmann::ordered_json& value) { printJSON(value, false); }

void SSELogger::debug(std::string_view text) { console::debug(text); }
// Info lines carry no prefix, unlike the other three levels.
void SSELogger::info(std::string_view text) { write(stdout, lineText("", text)); }
void SSELogger::warning(std::string_view text) { console::warning(text); }
bool SSELogger::debugEnabled() const { return console::debugEnabled(); }

}  // namespace cli::console
