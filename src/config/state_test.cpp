/*
 * Tests the state file that keeps the last chat context id, and the codec under it. Each StateFile
 * test points XDG_CONFIG_HOME at a fresh temporary directory, so loadState, getLastContextID and
 * saveLastContextID all work on tesmiro-assistant/state.yaml inside it and no test sees another's
 * file. The StateCodec tests call detail::encodeState and detail::decodeState directly. One checks
 * that the direct writer's bytes equal yaml-cpp's emitter output for a table of ids, and the other
 * checks that forms close to the written one decode as YAML reads them.
 */
#include "config/state.h"

#include "config/config.h"
#include "config/yaml_codec.h"
#include "support/files.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <string>

namespace config {
namespace {

namespace fs = std::filesystem;
using support::modeOf;
using support::readFile;
using support::ScopedEnv;
using support::TempDir;
using support::writeFile;
using ::testing::StartsWith;

class StateFile : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Declared after tmp_ because members are initialised in declaration order, so the directory's
  // path exists when this initialiser runs.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_.path().string()};
  // The path the code under test should reach from XDG_CONFIG_HOME; the tests read it and check
  // its mode directly.
  fs::path file_ = tmp_.path() / "tesmiro-assistant" / "state.yaml";
};

// A missing file is not an error for loadState, which gives an empty id, but getLastContextID
// turns that empty id into an error.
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
  EXPECT_EQ(readFile(file_), "last-context-id: ctx-123\n");
  // The state file is owner read/write only, and its directory is owner only.
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
  EXPECT_EQ(getLastContextID().value(), "ctx-123");

  ASSERT_TRUE(saveLastContextID("ctx-456"));
  EXPECT_EQ(getLastContextID().value(), "ctx-456");
}

TEST_F(StateFile, SavingTheSameIdLeavesTheFileAlone) {
  // EXPECT rather than ASSERT is used inside the lambda because gtest's ASSERT macros only work in
  // functions returning void.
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
  EXPECT_EQ(readFile(file_), "last-context-id: ctx-2\n");
}

TEST_F(StateFile, MalformedFileIsReportedAndThenReplacedBySaving) {
  // A flow sequence left open cannot be parsed, so the read fails; the save after it must still
  // succeed and overwrite the file.
  writeFile(file_, "last-context-id: [unclosed\n", fs::perms::owner_read | fs::perms::owner_write);
  auto id = getLastContextID();
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message, StartsWith("failed to parse state file: yaml-cpp: "));

  ASSERT_TRUE(saveLastContextID("fresh"));
  EXPECT_EQ(getLastContextID().value(), "fresh");
}

// A default State has an empty id, which isSimpleId rejects. The emitter then writes an empty map,
// and finish appends the newline, giving "{}\n".
TEST_F(StateFile, EmptyIdLeavesTheKeyOut) {
  State s;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(readFile(file_), "{}\n");
  EXPECT_EQ(loadState().value().lastContextID, "");
}

// The state file is written without the YAML emitter for plain ids; the bytes
// are the emitter's, and reading them back gives the id, whichever path wrote it.
TEST(StateCodec, WritesTheEmittersBytes) {
  struct Case {
    std::string id;
    bool quoted;  // a reader would take the plain text for something other than a string
  };
  // The last two rows sit on either side of the direct writer's 512-byte limit. The 600 'a' id
  // goes through the emitter, while the 512 '7' id is simple but number-like, so it is
  // double-quoted.
  const Case cases[] = {
      {"ctx-123", false},
      {"b6f3c1de-8f0a-4c39-9e2f-1a2b3c4d5e6f", false},
      {"123e4567-e89b-12d3-a456-426614174000", true},  // all hex digits and dashes: a number to a reader
      {"123", true},
      {"0x1F", true},
      {"1.5", true},
      {"true", true},
      {"No", true},
      {"null", true},
      {"task_1.2", false},
      {"Ctx.v2_final", false},
      {"-leading-dash", false},
      {"_underscore", false},
      {".dot", false},
      {"a b", false},
      {"a: b", false},
      {"x #y", false},
      {"#x", false},
      {"'q'", false},
      {"\"q\"", false},
      {"@x", false},
      {"[x]", false},
      {"{x}", false},
      {"a,b", false},
      {"caf\u00e9", false},
      {" lead", true},
      {"trail ", true},
      {"a\nb", true},
      {"tab\there", true},
      {std::string(600, 'a'), false},
      {std::string(512, '7'), true},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, so the long ids don't flood failure messages.
    SCOPED_TRACE(c.id.substr(0, 40));
    YAML::Emitter e;
    e.SetIndent(4);
    e << YAML::BeginMap << YAML::Key << "last-context-id" << YAML::Value;
    if (c.quoted) e << YAML::DoubleQuoted;
    e << c.id << YAML::EndMap;
    // The same indent and quoting are given to a separate emitter to build the expected text.
    // finish adds a newline when the emitter's text lacks one, so the expectation adds it too.
    const std::string emitted = std::string(e.c_str()) + "\n";

    auto text = detail::encodeState(State{.lastContextID = c.id});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, emitted);
    State back;
    // The emitter's bytes are decoded rather than encodeState's, so the read path is checked
    // against the emitter whichever path wrote the file.
    ASSERT_TRUE(detail::decodeState(emitted, back));
    EXPECT_EQ(back.lastContextID, c.id);
  }
}

// Texts close to the written form are read as YAML reads them.
TEST(StateCodec, ReadsNearFormsAsYaml) {
  // These rows fail simpleStateId's exact-form check, so the yaml-cpp path decodes them. For
  // example, a plain 123 is number-like but unquoted and falls through, and readString still
  // returns its text "123". Likewise "abc\r\n" fails because '\r' is not an id character.
  const std::pair<std::string, std::string> cases[] = {
      {"last-context-id: abc\n", "abc"},
      {"last-context-id: \"abc\"\n", "abc"},
      {"last-context-id: '123'\n", "123"},
      {"last-context-id: 123\n", "123"},
      {"last-context-id: abc # note\n", "abc"},
      {"last-context-id: abc\r\n", "abc"},
      {"last-context-id: abc", "abc"},
      {"last-context-id:   abc\n", "abc"},
      {"last-context-id: abc\nother: 1\n", "abc"},
      {"other: 1\nlast-context-id: abc\n", "abc"},
      {"last-context-id: abc\n  def\n", "abc def"},
      {"last-context-id: \"a\\x41\"\n", "aA"},
      {"last-context-id: \"abc\n", "abc "},  // unclosed at the end: the reader is lenient
      {"last-context-id:\n", ""},
      {"{}\n", ""},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    State s;
    EXPECT_TRUE(detail::decodeState(text, s));
    EXPECT_EQ(s.lastContextID, id);
  }
}

}  // namespace
}  // namespace config
