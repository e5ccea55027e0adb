/*
 * Tests of the AGENTS.md generator. mergeAgentSection is run on a table of existing texts, all
 * against one fixed section. validateOutput is run on relative names and on names it must reject.
 * runGenerateAgentMD is run in real temporary directories to check file modes, path cleaning, dry
 * runs and the errors for a plain file, a missing path and an unreadable target. Each filesystem
 * test makes its own TempDir, so no test sees another's files.
 */
#include "agents_md/generator.h"

#include "support/files.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

namespace agents_md {
namespace {

namespace fs = std::filesystem;
using support::readFile;
using ::testing::HasSubstr;

// The markers as std::string, so that the cases below can build texts with +, which string_view
// alone does not offer.
const std::string kBegin(kBeginMarker), kEnd(kEndMarker);

TEST(MergeAgentSection, InsertsOrReplacesTheMarkedSection) {
  // The section ends in a line feed. That makes mergeAgentSection also drop the line feed after an
  // old end marker: "# A\n\nBEGIN\nold\nEND\n\n## After\n" becomes "# A\n\n" + section + "\n##
  // After\n", and running it again changes nothing.
  const std::string section = kBegin + "\nNEW\n" + kEnd + "\n";
  struct Case {
    const char* name;
    std::string existing, want;
  };
  // In the first case the trailing "\n\n\n" is trimmed before "\n\n" is appended, so exactly one
  // empty line comes before the section. In the "end before begin" case the search for the end
  // marker starts after the begin marker, so the earlier end marker is ignored and the begin
  // marker runs to the end of the file.
  const Case cases[] = {
      {"no marker: appended after one empty line", "# Notes\n\nkeep me\n\n\n", "# Notes\n\nkeep me\n\n" + section},
      {"no marker, no final line feed", "keep me", "keep me\n\n" + section},
      {"begin without end: replaced to the end of the file", "# Notes\n\n\n" + kBegin + "\nold\nmore old\n",
       "# Notes\n\n" + section},
      {"both: the section with its markers and the end marker's line feed",
       "# A\n\n" + kBegin + "\nold\n" + kEnd + "\n\n## After\n", "# A\n\n" + section + "\n## After\n"},
      {"a section already up to date is left as it is", "# A\n\n" + section + "\n## After\n",
       "# A\n\n" + section + "\n## After\n"},
      {"end marker ending the file without a line feed", "# A\n\n" + kBegin + "\nold\n" + kEnd, "# A\n\n" + section},
      {"end marker line ended by CR LF", kBegin + "\nold\n" + kEnd + "\r\nafter\r\n", section + "after\r\n"},
      {"text after the end marker on its line moves to the next line", kBegin + "\nold\n" + kEnd + " tail\n",
       section + " tail\n"},
      {"end marker before the begin marker does not count", kEnd + "\nx\n" + kBegin + "\nold\n",
       kEnd + "\nx\n\n" + section},
      {"only the first section is replaced", kBegin + "\n1\n" + kEnd + "\n" + kBegin + "\n2\n" + kEnd + "\n",
       section + kBegin + "\n2\n" + kEnd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeAgentSection(c.existing, section), c.want);
  }
  // The end marker is 30 bytes long, and the merge skips exactly that many bytes past the found
  // marker before it looks for the line feed to drop.
  EXPECT_EQ(kEndMarker.size(), 30u);
}

TEST(AgentsMdOutput, MustBeRelative) {
  EXPECT_TRUE(validateOutput("AGENTS.md"));
  EXPECT_TRUE(validateOutput("docs/AGENTS.md"));
  for (const char* bad : {"", "/tmp/AGENTS.md"}) {
    SCOPED_TRACE(bad);
    auto st = validateOutput(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "--output must name a file relative to the target directory, got \"" + std::string(bad) + "\"");
  }
}

// Only the permission bits are compared: masking with 07777 removes the file type bits that stat
// also reports. A failed stat fails the test and leaves st zeroed.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A first run creates the file. A second run merges into it and must keep the mode the user set
// rather than reapply 0644.
TEST(RunGenerateAgentMD, NewFileIs0644AndAnExistingFileKeepsItsMode) {
  support::TempDir dir("ta-agents");
  const fs::path target = dir.path() / "AGENTS.md";
  auto made = runGenerateAgentMD({}, dir.path().string(), {});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(made->merged);
  EXPECT_EQ(made->target, target.string());
  EXPECT_EQ(readFile(target), made->content);
  EXPECT_EQ(modeOf(target), 0644u);

  // Lowering the mode to 0600 makes a kept mode distinguishable from the 0644 that a new file
  // gets.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  auto merged = runGenerateAgentMD({}, dir.path().string(), {.namespaceName = "shop"});
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_TRUE(merged->merged);
  EXPECT_THAT(readFile(target), HasSubstr("namespace `shop`"));
  EXPECT_EQ(modeOf(target), 0600u);
  // Only AGENTS.md may remain, so the atomic replace must not leave its temporary file beside the
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST(RunGenerateAgentMD, TargetPathIsJoinedAndCleaned) {
  support::TempDir dir("ta-agents");
  fs::create_directory(dir.path() / "sub");
  fs::create_directory(dir.path() / "docs");
  // The directory is given with a trailing separator. absoluteClean drops it, then the join with
  // "../docs/GUIDE.md" is normalized lexically to <dir>/docs/GUIDE.md.
  AgentMDOptions options{.output = "../docs/GUIDE.md", .dryRun = true};
  auto made = runGenerateAgentMD(options, (dir.path() / "sub" / "").string(), {});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->target, (dir.path() / "docs" / "GUIDE.md").string());
  EXPECT_FALSE(fs::exists(made->target)) << "a dry run writes nothing";
}

// Three failures, each reached at a different step: a plain file passes stat but fails the
// directory check; a missing path fails stat with ENOENT; a directory named AGENTS.md fails only
// when the existing file is read.
TEST(RunGenerateAgentMD, DirectoryErrors) {
  support::TempDir dir("ta-agents");
  support::writeFile(dir.path() / "file.txt", "x");
  auto notDir = runGenerateAgentMD({}, (dir.path() / "file.txt").string(), {});
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message, "\"" + (dir.path() / "file.txt").string() + "\" is not a directory");

  const fs::path missing = dir.path() / "missing";
  auto gone = runGenerateAgentMD({}, missing.string(), {});
  ASSERT_FALSE(gone);
  // The stat error names the path twice, once quoted by the generator and once bare, followed by
  // the text errnoText gives for ENOENT.
  EXPECT_EQ(gone.error().message,
            "failed to access \"" + missing.string() + "\": stat " + missing.string() + ": no such file or directory");

  // A directory where the file should be cannot be read as the existing file.
  fs::create_directory(dir.path() / "AGENTS.md");
  auto unreadable = runGenerateAgentMD({}, dir.path().string(), {});
  ASSERT_FALSE(unreadable);
  // Only the prefix is compared, because the text after it comes from the read error and is not
  // set by the generator.
  EXPECT_THAT(unreadable.error().message,
              ::testing::StartsWith("failed to read existing " + (dir.path() / "AGENTS.md").string() + ": "));
}

}  // namespace
}  // namespace agents_md
