#include "assistant/chats.h"

#include "assistant/client.h"
#include "net/http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace assistant {

namespace {

using Json = nlohmann::json;

base::Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return base::fail(base::Errc::invalidInput, e.what());
  }
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string chatURL(const std::string& baseURL, const std::string& chatID) {
  std::string base = baseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chats/" + chatID;
}

base::Result<net::Response> get(const std::string& url, const std::string& token, std::stop_token stop,
                                base::Deadline deadline) {
  net::Request req{.method = "GET", .url = url};
  req.headers.set("Accept", "application/json");
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("X-App-Source", "cli");
  auto resp = apiHttpClient().send(req, stop, deadline);
  if (!resp) {
    if (resp.error().code == base::Errc::invalidInput) return base::wrapped(resp.error(), "failed to create request");
    return base::wrapped(resp.error(), "failed to send request");
  }
  return resp;
}

base::Status fail(const char* what, base::Error err) { return base::wrapped(std::move(err), what); }

base::Status decodeEnvelopeData(const std::string& body, Json& data) {
  auto parsed = parse(body);
  if (!parsed) return fail("failed to decode response", parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("failed to decode response: expected an object, got {}", parsed->type_name()));
  }
  if (parsed->is_object()) {
    auto it = parsed->find("data");
    if (it != parsed->end()) data = std::move(*it);
  }
  return {};
}

base::Status typeError(const char* key, const char* want, const Json& got) {
  return base::fail(
      base::Errc::invalidInput,
      fmt::format("failed to decode response: member \"{}\": expected {}, got {}", key, want, got.type_name()));
}

base::Status optionalString(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

base::Status requiredString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

base::Status decodeMessage(const Json& j, ChatMessage& m) {
  if (!j.is_object()) return typeError("messages", "object", j);
  for (auto [key, field] : {std::pair{"id", &m.id}, std::pair{"role", &m.role}, std::pair{"created", &m.createdAt}}) {
    if (auto st = requiredString(j, key, *field); !st) return st;
  }
  if (auto st = optionalString(j, "type", m.type); !st) return st;
  if (auto it = j.find("hidden"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return typeError("hidden", "boolean", *it);
    m.hidden = it->get<bool>();
  }
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError("content", "array", *it);
    for (const Json& block : *it) {
      if (!block.is_object()) return typeError("content", "object", block);
      ContentBlock b;
      if (auto st = requiredString(block, "type", b.type); !st) return st;
      if (auto st = optionalString(block, "text", b.text); !st) return st;
      m.content.push_back(std::move(b));
    }
  }
  return {};
}

}  // namespace

std::string ChatMessage::extractText() const {
  std::string joined;
  bool first = true;
  for (const ContentBlock& block : content) {
    if (block.type != "text" || !block.text || block.text->empty()) continue;
    if (!first) joined += '\n';
    joined += *block.text;
    first = false;
  }
  return stripContextTags(joined);
}

std::string stripContextTags(std::string_view input) {
  static constexpr std::string_view kOpen = "<context>";
  static constexpr std::string_view kClose = "</context>";
  std::string text(input);
  for (;;) {
    std::size_t start = text.find(kOpen);
    if (start == std::string::npos) break;
    std::size_t end = text.find(kClose, start);
    if (end == std::string::npos) break;
    std::string cut = text.substr(0, start) + text.substr(end + kClose.size());
    text = std::string(trimSpace(cut));
  }
  return text;
}

base::Result<Chat> fetchChat(const std::string& baseURL, const std::string& token, const std::string& chatID,
                             std::stop_token stop, base::Deadline deadline) {
  auto resp = get(chatURL(baseURL, chatID), token, stop, deadline);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 404) return base::fail(base::Errc::notFound, fmt::format("chat not found: {}", chatID));
  if (resp->status != 200) {
    return base::fail(base::Errc::httpStatus,
                      fmt::format("failed to fetch chat: HTTP {}: {}", resp->status, resp->body));
  }
  Json data;
  if (auto st = decodeEnvelopeData(resp->body, data); !st) return std::unexpected(st.error());
  Chat chat;
  if (data.is_null()) return chat;
  if (!data.is_object()) return std::unexpected(typeError("data", "object", data).error());
  for (auto [key, field] :
       {std::pair{"id", &chat.id}, std::pair{"name", &chat.name}, std::pair{"source", &chat.source}}) {
    if (auto st = requiredString(data, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto st = optionalString(data, "category", chat.category); !st) return std::unexpected(st.error());
  return chat;
}

base::Result<std::vector<ChatMessage>> fetchChatMessages(const std::string& baseURL, const std::string& token,
                                                         const std::string& chatID, std::stop_token stop,
                                                         base::Deadline deadline) {
  auto resp = get(chatURL(baseURL, chatID) + "/all-messages", token, stop, deadline);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return base::fail(base::Errc::httpStatus,
                      fmt::format("failed to fetch messages: HTTP {}: {}", resp->status, resp->body));
  }
  Json data;
  if (auto st = decodeEnvelopeData(resp->body, data); !st) return std::unexpected(st.error());
  std::vector<ChatMessage> out;
  if (data.is_null()) return out;
  if (!data.is_object()) return std::unexpected(typeError("data", "object", data).error());
  auto it = data.find("messages");
  if (it == data.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(typeError("messages", "array", *it).error());
  for (const Json& item : *it) {
    ChatMessage m;
    if (auto st = decodeMessage(item, m); !st) return std::unexpected(st.error());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace assistant
