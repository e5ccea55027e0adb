#include "config/state.h"

#include "config/config.h"
#include "config/test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace config {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readText;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeText;

class StateFile : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_.path().string()};
  fs::path file_ = tmp_.path() / "tesmiro-assistant" / "state.yaml";
};

TEST_F(StateFile, MissingFileMeansNoPreviousSession) {
  auto state = loadState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lastContextID, "");
  auto id = getLastContextID();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "no previous chat session found");
}

TEST_F(StateFile, SavesAndReadsTheLastContextId) {
  ASSERT_TRUE(saveLastContextID("ctx-123"));
  EXPECT_EQ(readText(file_), "last-context-id: ctx-123\n");
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
  EXPECT_EQ(getLastContextID().value(), "ctx-123");

  ASSERT_TRUE(saveLastContextID("ctx-456"));
  EXPECT_EQ(getLastContextID().value(), "ctx-456");
}

TEST_F(StateFile, SavingTheSameIdLeavesTheFileAlone) {
  auto inode = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(file_.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(saveLastContextID("ctx-1"));
  const auto first = inode();
  ASSERT_TRUE(saveLastContextID("ctx-1"));  // continuing the same conversation
  EXPECT_EQ(inode(), first);                // a save replaces the file, so it was not saved
  ASSERT_TRUE(saveLastContextID("ctx-2"));
  EXPECT_EQ(readText(file_), "last-context-id: ctx-2\n");
}

TEST_F(StateFile, MalformedFileIsReportedAndThenReplacedBySaving) {
  writeText(file_, "last-context-id: [unclosed\n", fs::perms::owner_read | fs::perms::owner_write);
  auto id = getLastContextID();
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message, StartsWith("failed to parse state file: yaml-cpp: "));

  ASSERT_TRUE(saveLastContextID("fresh"));
  EXPECT_EQ(getLastContextID().value(), "fresh");
}

TEST_F(StateFile, EmptyIdLeavesTheKeyOut) {
  State s;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(readText(file_), "{}\n");
  EXPECT_EQ(loadState().value().lastContextID, "");
}

}  // namespace
}  // namespace config
