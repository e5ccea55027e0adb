// The conversation decoder, fed any text: it hands over the same messages, or fails with
// the same error, as decoding the whole document into a tree first and reading that.
#include "assistant/chats.h"
#include "fuzz/fuzz_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using Json = nlohmann::json;
using assistant::ChatMessage;
using assistant::ContentBlock;

// Carries the error text that the decoder under test must produce word for word.
struct Failure {
  std::string message;
};

// Names the member, the wanted kind and the library's name for the kind found, such as "number".
Failure typeError(const char* key, const char* want, const Json& got) {
  return {fmt::format("failed to decode response: member \"{}\": expected {}, got {}", key, want, got.type_name())};
}

// A missing or null member leaves out untouched and is no error; only a non-string value fails.
std::optional<Failure> text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return std::nullopt;
}

// Follows the same rule as text, so an absent or null member keeps out empty, while "" becomes an
// empty string.
std::optional<Failure> optionalText(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return std::nullopt;
}

// Members are checked in this order and the first mismatch wins, so the order fixes which error is
// expected.
std::optional<Failure> message(const Json& j, ChatMessage& m) {
  // A non-object entry is reported under the key "messages", the array it came from.
  if (!j.is_object()) return typeError("messages", "object", j);
  if (auto f = text(j, "id", m.id)) return f;
  if (auto f = text(j, "role", m.role)) return f;
  if (auto f = text(j, "created", m.createdAt)) return f;
  if (auto f = optionalText(j, "type", m.type)) return f;
  if (auto it = j.find("hidden"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return typeError("hidden", "boolean", *it);
    m.hidden = it->get<bool>();
  }
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError("content", "array", *it);
    for (const Json& item : *it) {
      // Each content entry must be an object, and its mismatch is reported under "content".
      if (!item.is_object()) return typeError("content", "object", item);
      ContentBlock b;
      if (auto f = text(item, "type", b.type)) return f;
      if (auto f = optionalText(item, "text", b.text)) return f;
      m.content.push_back(std::move(b));
    }
  }
  return std::nullopt;
}

// The document decoded whole, then read.
std::variant<std::vector<ChatMessage>, Failure> reference(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    // Syntax errors carry the library's own text after the prefix, which the decoder must match
    // exactly.
    return Failure{std::string("failed to decode response: ") + e.what()};
  }
  std::vector<ChatMessage> out;
  // A top-level value other than an object or null fails: "[]" gives "expected an object, got
  // array".
  if (!doc.is_object() && !doc.is_null())
    return Failure{fmt::format("failed to decode response: expected an object, got {}", doc.type_name())};
  // A null document, or a missing or null data or messages member, yields an empty list rather
  // than an error.
  if (doc.is_null() || !doc.contains("data")) return out;
  const Json& data = doc.at("data");
  if (data.is_null()) return out;
  if (!data.is_object()) return typeError("data", "object", data);
  auto list = data.find("messages");
  if (list == data.end() || list->is_null()) return out;
  if (!list->is_array()) return typeError("messages", "array", *list);
  for (const Json& item : *list) {
    ChatMessage m;
    // The first bad message ends the read with its failure, and messages already read are dropped.
    if (auto f = message(item, m)) return *f;
    out.push_back(std::move(m));
  }
  return out;
}

bool same(const ChatMessage& a, const ChatMessage& b) {
  if (a.id != b.id || a.role != b.role || a.createdAt != b.createdAt || a.type != b.type || a.hidden != b.hidden ||
      a.content.size() != b.content.size())
    return false;
  for (std::size_t i = 0; i < a.content.size(); ++i) {
    if (a.content[i].type != b.content[i].type || a.content[i].text != b.content[i].text) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);
  std::vector<ChatMessage> got;
  const base::Status decoded = assistant::decodeChatMessages(
      body, [&got](ChatMessage&& m) { got.push_back(std::move(m)); }, [&got] { got.clear(); });
  const auto want = reference(body);
  if (const auto* failure = std::get_if<Failure>(&want)) {
    // When the whole-document reading fails, the decoder must fail too, with the same message.
    fuzz::check(!decoded, "decoded a body the document decoding rejects");
    fuzz::check(decoded.error().message == failure->message,
                fmt::format("error \"{}\", want \"{}\"", decoded.error().message, failure->message));
    return 0;
  }
  // The conditional avoids reading error() on a success.
  fuzz::check(decoded.has_value(), fmt::format("rejected a body: {}", decoded ? "" : decoded.error().message));
  const auto& messages = std::get<std::vector<ChatMessage>>(want);
  fuzz::check(got.size() == messages.size(), fmt::format("{} messages, want {}", got.size(), messages.size()));
  // Messages are compared pairwise in order, with every field and content block included.
  for (std::size_t i = 0; i < got.size(); ++i)
    fuzz::check(same(got[i], messages[i]), fmt::format("message {} differs", i));
  return 0;
}
