/*
 * Tests the chat list kept in chats.yaml under the configuration directory, along with the chat
 * key of the main configuration. Each ChatList test points XDG_CONFIG_HOME at a fresh temporary
 * directory, so recordChat, loadChatList, chatsOf and forgetChat all work on one private file that
 * the test can read back byte for byte. Recording puts the newest exchange first, keys entries by
 * owner and context id, and caps the list. It recovers from a file it cannot parse but not from
 * one it cannot read.
 */
#include "config/chats.h"

#include "config/config.h"
#include "support/files.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

namespace config {
namespace {

namespace fs = std::filesystem;
using support::modeOf;
using support::readFile;
using support::ScopedEnv;
using support::TempDir;
using support::writeFile;

class ChatList : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Declared after tmp_, so the variable names the temporary directory only once that exists,
  // because members are built in declaration order.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_.path().string()};
  // Where the chat list is expected to land once XDG_CONFIG_HOME is set as above.
  fs::path file_ = tmp_.path() / "tesmiro-assistant" / "chats.yaml";

  // Every entry gets the same fixed update time, so the written file can be compared exactly. An
  // omitted title stays empty.
  static ChatEntry entry(std::string instance, std::string server, std::string id, std::string title = "") {
    return ChatEntry{std::move(instance), std::move(server), std::move(id), "2026-01-02T03:04:05Z", std::move(title)};
  }
  static std::vector<std::string> ids(const std::vector<ChatEntry>& list) {
    std::vector<std::string> out;
    for (const ChatEntry& e : list) out.push_back(e.contextID);
    return out;
  }
};

TEST_F(ChatList, MissingFileIsAnEmptyList) {
  auto list = loadChatList();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ChatList, RecordsNewestFirstAndWritesPrivately) {
  ASSERT_TRUE(recordChat(entry("prod", "", "c1", "first question")));
  // The second entry is recorded last, so it comes first. Its title is written quoted so that it
  // reads back as text rather than as a yes/no.
  ASSERT_TRUE(recordChat(entry("", "https://dev.example", "c2", "yes")));
  EXPECT_EQ(readFile(file_),
            "chats:\n"
            "    -   server: https://dev.example\n"
            "        context-id: c2\n"
            "        updated: 2026-01-02T03:04:05Z\n"
            "        title: \"yes\"\n"
            "    -   instance: prod\n"
            "        context-id: c1\n"
            "        updated: 2026-01-02T03:04:05Z\n"
            "        title: first question\n");
  // The file is private to the owner, and the new directory that holds it is created owner-only.
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
}

TEST_F(ChatList, AnExchangeMovesItsConversationToTheTopKeepingTheTitle) {
  ASSERT_TRUE(recordChat(entry("prod", "", "c1", "first")));
  ASSERT_TRUE(recordChat(entry("prod", "", "c2", "second")));
  // Recording c1 again without a title moves it above c2 and keeps the title it already had.
  ASSERT_TRUE(recordChat(entry("prod", "", "c1")));
  auto list = loadChatList();
  ASSERT_TRUE(list);
  EXPECT_THAT(ids(*list), ::testing::ElementsAre("c1", "c2"));
  EXPECT_EQ(list->front().title, "first");
}

TEST_F(ChatList, OwnersAreInstancesOrServers) {
  // With an instance set, the server is not used as the owner, so looking the chat up by that
  // server finds nothing.
  ASSERT_TRUE(recordChat(entry("prod", "https://ignored", "a")));
  ASSERT_TRUE(recordChat(entry("", "https://one", "b")));
  ASSERT_TRUE(recordChat(entry("", "https://two", "c")));
  ASSERT_TRUE(recordChat(entry("staging", "", "a")));  // same id, other owner: its own entry
  auto list = loadChatList();
  ASSERT_TRUE(list);
  EXPECT_THAT(ids(chatsOf(*list, {"prod", ""})), ::testing::ElementsAre("a"));
  EXPECT_THAT(ids(chatsOf(*list, {"", "https://one"})), ::testing::ElementsAre("b"));
  EXPECT_THAT(ids(chatsOf(*list, {"", "https://ignored"})), ::testing::IsEmpty());
  // Forgetting removes only prod's entry "a". Staging's entry with the same id stays, and because
  // it was recorded last it is first.
  ASSERT_TRUE(forgetChat({"prod", ""}, "a"));
  list = loadChatList();
  EXPECT_THAT(ids(*list), ::testing::ElementsAre("a", "c", "b"));
  EXPECT_EQ(list->front().instance, "staging");
}

TEST_F(ChatList, KeepsTheNewest200) {
  // 205 entries against a cap of kMaxChatEntries: the oldest five, c0 to c4, are dropped, leaving
  // c204 down to c5.
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(recordChat(entry("prod", "", fmt::format("c{}", i))));
  auto list = loadChatList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), kMaxChatEntries);
  EXPECT_EQ(list->front().contextID, "c204");
  EXPECT_EQ(list->back().contextID, "c5");
}

TEST_F(ChatList, DamagedOrUnreadableFiles) {
  writeFile(file_, "chats: [unclosed\n", fs::perms::owner_read | fs::perms::owner_write);
  auto damaged = loadChatList();
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message, ::testing::StartsWith("failed to parse chat list: "));
  // Our own list: recording starts it afresh rather than never recording again.
  ASSERT_TRUE(recordChat(entry("prod", "", "c1", "bad \xff byte")));
  auto list = loadChatList();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  // The stray byte in the recorded title is expected to be dropped on the way through, leaving two
  // spaces.
  EXPECT_EQ(list->front().title, "bad  byte");

  // Permission bits do not stop root from reading, so under root the read below could not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(file_, fs::perms::none);
  auto unreadable = loadChatList();
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message, ::testing::StartsWith("failed to read chat list: "));
  // An unreadable list is not overwritten: recording fails instead, and once the bits are restored
  // the single earlier entry is still there.
  EXPECT_FALSE(recordChat(entry("prod", "", "c2")));
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(loadChatList()->size(), 1u);
}

// The chat key is left out of the file while notify is unset, and chatNotify then reports true. A
// set value is written after history-size and read back.
TEST(ChatSettingsKey, WrittenAfterHistorySizeOnlyWhenSet) {
  TempDir tmp;
  Config cfg;
  cfg.historySize = 50;
  ASSERT_TRUE(cfg.saveToPath(tmp.path() / "c.yaml"));
  EXPECT_EQ(readFile(tmp.path() / "c.yaml"), "history-size: 50\n");
  auto back = loadFromPath(tmp.path() / "c.yaml");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->chatNotify());

  cfg.chat.notify = false;
  ASSERT_TRUE(cfg.saveToPath(tmp.path() / "c.yaml"));
  EXPECT_EQ(readFile(tmp.path() / "c.yaml"), "history-size: 50\nchat:\n    notify: false\n");
  back = loadFromPath(tmp.path() / "c.yaml");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->chat.notify, std::optional<bool>(false));
  EXPECT_FALSE(back->chatNotify());

  // A value that is neither yes nor no fails the whole load, and the error names the chat notify
  // setting.
  writeFile(tmp.path() / "bad.yaml", "chat:\n    notify: maybe\n", fs::perms::owner_read | fs::perms::owner_write);
  auto bad = loadFromPath(tmp.path() / "bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::HasSubstr("chat notify"));
}

}  // namespace
}  // namespace config
