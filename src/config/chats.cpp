/*
 * Reads, filters and rewrites the chat list file, always whole. recordChat and forgetChat hold one
 * process-wide mutex across load, edit and save, so two threads cannot drop each other's change;
 * loadChatList alone does not lock. Entries with an empty context id are removed on load and never
 * recorded.
 */
#include "config/chats.h"

#include "base/file_io.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/yaml_codec.h"

#include <algorithm>
#include <mutex>

namespace config {
namespace {

// Every load-change-save of the list in this process.
std::mutex& listLock() {
  static std::mutex mu;
  return mu;
}

base::Status saveList(const std::vector<ChatEntry>& entries) {
  auto path = chatsPath();
  if (!path) return std::unexpected(path.error());
  // The parent directory is created first, because the file's directory may not exist yet on first
  // use.
  if (auto st = base::makeDirs(path->parent_path()); !st) return base::wrapped(st.error(), "failed to write chat list");
  auto text = detail::encodeChatList(entries);
  if (!text) return base::wrapped(text.error(), "failed to write chat list");
  if (auto st = base::writeFileAtomic(*path, *text, base::Sync::replaceOnly); !st)
    return base::wrapped(st.error(), "failed to write chat list");
  return {};
}

// Valid UTF-8 only: the file is YAML, and a title is typed text that may hold anything.
std::string validUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::Utf8Decoded d = base::decodeUtf8(s);
    // A zero length drops one byte on its own, and decoding resumes at the next one.
    if (d.length == 0) {
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, d.length));
    s.remove_prefix(d.length);
  }
  return out;
}

}  // namespace

bool ChatOwner::owns(const ChatEntry& e) const {
  // With an instance, only the instance name is compared. Without one, the entry must also have no
  // instance and the same server.
  if (!instance.empty()) return e.instance == instance;
  return e.instance.empty() && e.server == server;
}

base::Result<std::vector<ChatEntry>> loadChatList() {
  auto path = chatsPath();
  if (!path) return std::unexpected(path.error());
  std::vector<ChatEntry> out;
  auto contents = base::readFile(*path);
  if (!contents) return base::wrapped(contents.error(), "failed to read chat list");
  if (!*contents) return out;
  if (auto st = detail::decodeChatList((*contents)->data, out); !st)
    return base::wrapped(st.error(), "failed to parse chat list");
  std::erase_if(out, [](const ChatEntry& e) { return e.contextID.empty(); });
  return out;
}

std::vector<ChatEntry> chatsOf(const std::vector<ChatEntry>& all, const ChatOwner& owner) {
  std::vector<ChatEntry> out;
  for (const ChatEntry& e : all)
    if (owner.owns(e)) out.push_back(e);
  return out;
}

base::Status recordChat(ChatEntry entry) {
  if (entry.contextID.empty()) return {};
  // An instance-keyed entry needs no server, since owns() never compares it then.
  if (!entry.instance.empty()) entry.server.clear();
  entry.title = validUtf8(entry.title);
  std::lock_guard lock(listLock());
  auto loaded = loadChatList();
  std::vector<ChatEntry> list;
  if (loaded) {
    list = std::move(*loaded);
  } else if (loaded.error().message.starts_with("failed to read")) {
    return std::unexpected(loaded.error());
  }
  const ChatOwner owner{entry.instance, entry.server};
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const ChatEntry& e) { return owner.owns(e) && e.contextID == entry.contextID; });
  if (same != list.end()) {
    if (entry.title.empty()) entry.title = same->title;
    list.erase(same);
  }
  // Newest first, so resizing drops the oldest entries beyond the cap.
  list.insert(list.begin(), std::move(entry));
  if (list.size() > kMaxChatEntries) list.resize(kMaxChatEntries);
  return saveList(list);
}

base::Status forgetChat(const ChatOwner& owner, std::string_view contextID) {
  std::lock_guard lock(listLock());
  auto loaded = loadChatList();
  if (!loaded) return std::unexpected(loaded.error());
  const auto before = loaded->size();
  std::erase_if(*loaded, [&](const ChatEntry& e) { return owner.owns(e) && e.contextID == contextID; });
  // When nothing matched, the file is left untouched.
  if (loaded->size() == before) return {};
  return saveList(*loaded);
}

}  // namespace config
