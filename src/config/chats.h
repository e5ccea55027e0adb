#pragma once
// The chat's own list of its conversations (chats.yaml next to state.yaml), so that
// `chat --resume` can offer them: newest first, at most kMaxChatEntries, each kept under
// the instance it was held with, or under the server URL when no instance was used.
// Written whole and atomically with permission 0600.
#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ChatEntry {
  std::string instance;   // key instance; the instance name, empty when none was used
  std::string server;     // key server; the server URL, only when no instance was used
  std::string contextID;  // key context-id
  std::string updated;    // key updated; RFC 3339 time of the last exchange
  std::string title;      // key title; the first line of the first user message
  bool operator==(const ChatEntry&) const = default;
};

inline constexpr std::size_t kMaxChatEntries = 200;

// Where a conversation belongs: the instance name, or the server URL when it is empty.
struct ChatOwner {
  std::string instance;
  std::string server;
  bool owns(const ChatEntry& e) const;
};

// The whole list, newest first. A missing file gives an empty list. Errors: "failed to
// read chat list: %w", "failed to parse chat list: %w", or the home-directory error.
base::Result<std::vector<ChatEntry>> loadChatList();

// The entries of one owner, newest first.
std::vector<ChatEntry> chatsOf(const std::vector<ChatEntry>& all, const ChatOwner& owner);

// Puts `entry` at the top of the list (replacing the entry of the same owner and context
// id, whose title is kept when `entry` has none) and keeps the newest kMaxChatEntries. A
// list that no longer parses is started afresh; one that cannot be read is left alone and
// the error returned. Errors as loadChatList and "failed to write chat list: %w".
base::Status recordChat(ChatEntry entry);

// Removes the entry of `owner` with `contextID`; nothing when there is none.
base::Status forgetChat(const ChatOwner& owner, std::string_view contextID);

}  // namespace config
