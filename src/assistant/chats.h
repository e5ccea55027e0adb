#pragma once
// Stored conversations ("chats") on the server and the display text of their
// messages.
#include "base/deadline.h"
#include "base/error.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace assistant {

struct Chat {
  std::string id{};
  std::string name{};
  std::optional<std::string> category{};
  std::string source{};
};

struct ContentBlock {
  std::string type{};
  std::optional<std::string> text{};
};

struct ChatMessage {
  std::string id{};
  std::string role{};
  std::vector<ContentBlock> content{};
  std::string createdAt{};  // as the server sends it (key "created")
  std::optional<std::string> type{};
  std::optional<bool> hidden{};

  // The non-empty texts of the "text" blocks joined by "\n", without the
  // time-context blocks the program appends to user messages.
  std::string extractText() const&;
  // The same from a message no longer needed: a text of one block is moved out, not copied.
  std::string extractText() &&;
};

// GET base + "/chats/" + id. 404: "chat not found: <id>"; other non-200:
// "failed to fetch chat: HTTP %d: %s". Blocks.
base::Result<Chat> fetchChat(const std::string& baseURL, const std::string& token, const std::string& chatID,
                             std::stop_token stop, base::Deadline deadline);
// GET base + "/chats/" + id + "/all-messages", in the server's order.
// Non-200: "failed to fetch messages: HTTP %d: %s". Blocks.
base::Result<std::vector<ChatMessage>> fetchChatMessages(const std::string& baseURL, const std::string& token,
                                                         const std::string& chatID, std::stop_token stop,
                                                         base::Deadline deadline);
// The same, handing each message to `add` as soon as it is decoded instead of keeping the
// body as a document tree. `restart` means the messages added so far no longer count (the
// body names its list again). After an error, none of the messages added count. `bodySize`,
// when given, hears the body's length in bytes before any message, if the server says it.
base::Status fetchChatMessages(const std::string& baseURL, const std::string& token, const std::string& chatID,
                               std::stop_token stop, base::Deadline deadline,
                               const std::function<void(ChatMessage&&)>& add, const std::function<void()>& restart,
                               const std::function<void(std::size_t)>& bodySize = {});
// Decodes an "all-messages" response body ({"data":{"messages":[...]}}) that way.
base::Status decodeChatMessages(std::string_view body, const std::function<void(ChatMessage&&)>& add,
                                const std::function<void()>& restart);

// Cuts every "<context>…</context>" block and trims the text; a closing tag
// with no opening tag before it stays.
std::string stripContextTags(std::string text);

}  // namespace assistant
