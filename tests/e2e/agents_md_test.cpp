// agents-md through the built program, with a private HOME and configuration.
#include "support/files.h"
#include "support/run_binary.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using e2e::RunOptions;
using e2e::RunResult;
using support::readFile;
using support::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBegin = "<!-- BEGIN tesmiro-assistant -->";
const std::string kEnd = "<!-- END tesmiro-assistant -->";
const std::string kSelectPrompt =
    "Include in AGENTS.md? Enter numbers separated by commas, 'all', or press Enter to skip: ";
const std::string kDatasourcePrompt =
    "Default datasource names, comma-separated (e.g. tesmirocloud-metrics, tesmirocloud-logs) — press Enter to skip: ";
const std::string kNamespacePrompt = "Default namespace (e.g. backend-prod, my-app) — press Enter to skip: ";

std::string golden(const char* name) { return readFile(fs::path(TA_AGENTS_MD_TESTDATA) / name); }

// The section alone: the generic file without its heading and final line feed.
std::string genericSection() {
  std::string full = golden("no_instances.md");
  const std::string heading = "# AGENTS.md\n\n";
  EXPECT_TRUE(full.starts_with(heading) && full.ends_with(kEnd + "\n\n"));
  return full.substr(heading.size(), full.size() - heading.size() - 1);
}

class AgentsMd : public ::testing::Test {
 protected:
  // home_ and project_ both sit inside the one temporary directory. The configuration directory is
  // created empty, so any test that does not call writeConfig runs with no configured instances.
  void SetUp() override {
    home_ = tmp_.path() / "home";
    project_ = tmp_.path() / "project";
    fs::create_directories(home_ / ".config" / "tesmiro-assistant");
    fs::create_directories(project_);
  }

  void writeConfig() {
    const fs::path file = home_ / ".config" / "tesmiro-assistant" / "config.yaml";
    // The instances are listed out of name order and prod is marked current, so the interactive
    // listing shows both its sorting and its current-instance star.
    writeFile(file,
              "current-instance: prod\n"
              "instances:\n"
              "    staging:\n        url: https://staging.tesmiro.example.com\n"
              "    prod:\n        url: https://tesmiro.example.com\n"
              "    dev:\n        url: https://dev.tesmiro.example.com\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  RunOptions options(std::string input = "") const {
    RunOptions o;
    o.cwd = project_.string();
    o.input = std::move(input);
    // HOME points at the private home. The three variables given std::nullopt get no value from
    // the test, so only HOME decides where the configuration is found.
    o.env = {{"HOME", home_.string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"TESMIRO_ASSISTANT_CONFIG", std::nullopt},
             {"DEBUG", std::nullopt}};
    return o;
  }

  // Every call runs the agents-md subcommand in project_, and the input string becomes the
  // program's standard input.
  RunResult run(const std::vector<std::string>& args, std::string input = "") const {
    std::vector<std::string> full = {"agents-md"};
    full.insert(full.end(), args.begin(), args.end());
    return e2e::runBinary(full, options(std::move(input)));
  }

  fs::path target() const { return project_ / "AGENTS.md"; }

  // This member is initialised when the fixture is constructed, before SetUp reads tmp_.path().
  support::TempDir tmp_{"ta-agents-md"};
  fs::path home_, project_;
};

TEST_F(AgentsMd, NonInteractiveWritesTheGenericFileHere) {
  auto r = run({"--non-interactive"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Generated " + target().string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(target()), golden("no_instances.md"));
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // A newly created file gets mode 0644. Masking with 07777 drops the file-type bits from st_mode
  // before the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(AgentsMd, InteractiveAnswersFillTheTemplate) {
  writeConfig();
  // Listed by name: 1) dev 2) prod 3) staging; chosen in the order given.
  auto r = run({}, "3, 2\n tesmirocloud-metrics, tesmirocloud-logs \n  checkout \n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The star marks prod, the current instance. Each prompt ends without a line feed, so the
  // prompts run straight into one another and into the final message.
  EXPECT_EQ(r.out,
            "Configured Tesmiro instances:\n\n"
            "    1) dev  https://dev.tesmiro.example.com\n"
            "  * 2) prod  https://tesmiro.example.com\n"
            "    3) staging  https://staging.tesmiro.example.com\n\n" +
                kSelectPrompt + kDatasourcePrompt + kNamespacePrompt + "✅ Generated " + target().string() + "\n");
  EXPECT_EQ(readFile(target()), golden("with_instances.md"));
}

TEST_F(AgentsMd, SelectionPiecesAndDatasourceAnswers) {
  writeConfig();
  struct Case {
    const char* name;
    std::string input;
    std::string rows;  // the table rows, in order
    std::string err;
    std::string cpuQuery;
  };
  const std::string dev = "| `dev` | https://dev.tesmiro.example.com |\n";
  const std::string prod = "| `prod` | https://tesmiro.example.com |\n";
  const std::string staging = "| `staging` | https://staging.tesmiro.example.com |\n";
  // In the first case, "2, 2, 9, x, 1" picks prod first. The repeated 2 is dropped without a
  // message. 9 is out of range for three instances and x is not a number, so each gets a stderr
  // line. 1 then adds dev. " a , , b " yields a and b, and the empty piece is ignored. With no
  // namespace, the query uses my-app and the first datasource, a. In the second case, ALL in
  // capitals picks all three instances in listed order, and with no datasources the query falls
  // back to prometheus.
  const Case cases[] = {
      {"out of order with invalid pieces", "2, 2, 9, x, 1\n a , , b \n\n", prod + dev,
       "skipping invalid selection: 9\nskipping invalid selection: x\n",
       "\"Using a, show CPU usage for namespace my-app"},
      {"all in capitals", "ALL\n\n\n", dev + prod + staging, "", "\"Using prometheus, show CPU usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"--dry-run"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Checking the rows between the table separator and the "- Sign in" line makes an extra or
    // missing row fail the test, not just a wrong row.
    EXPECT_THAT(r.out, HasSubstr("|---|---|\n" + c.rows + "\n- Sign in"));
    EXPECT_THAT(r.out, HasSubstr(c.cpuQuery));
  }
  // This repeats the first case's answers to check its defaults line. Because of --dry-run, no
  // file may appear afterwards.
  auto r = run({"--dry-run"}, "2, 2, 9, x, 1\n a , , b \n\n");
  EXPECT_THAT(r.out, HasSubstr("This project defaults: datasources `a`, `b`.\n"));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(AgentsMd, ExistingFileGetsTheSectionAndLaterRunsReplaceOnlyIt) {
  // The file ends in three line feeds. The expected result shows the trailing blank lines
  // shrinking to one blank line before the section.
  writeFile(target(), "# Team notes\n\nBuild with make.\n\n\n");
  auto r = run({"--non-interactive"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Updated tesmiro-assistant section in " + target().string() + "\n");
  const std::string section = genericSection();
  EXPECT_EQ(readFile(target()), "# Team notes\n\nBuild with make.\n\n" + section);

  // This adds text after the end marker, so the next run must replace only the span between the
  // markers.
  writeFile(target(), readFile(target()) + "\n## Release\n\nTag from main.\n");
  r = run({}, "\nshop\n");  // no configuration: no instance question
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kDatasourcePrompt + kNamespacePrompt + "✅ Updated tesmiro-assistant section in " +
                       target().string() + "\n");
  std::string text = readFile(target());
  EXPECT_THAT(text, StartsWith("# Team notes\n\nBuild with make.\n\n" + kBegin + "\n"));
  EXPECT_THAT(text, HasSubstr("This project defaults: namespace `shop`."));
  // The section brings its own final line feed in place of the old end marker's: the
  // blank line before the text that follows stays one blank line.
  EXPECT_THAT(text, ::testing::EndsWith(kEnd + "\n\n## Release\n\nTag from main.\n"));
  // The first and last positions of the begin marker being equal means the second run replaced the
  // section and did not add a second one.
  EXPECT_EQ(text.find(kBegin), text.rfind(kBegin));

  // The same answers again leave the file as it was.
  r = run({}, "\nshop\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(target()), text);
}

TEST_F(AgentsMd, BeginMarkerWithoutEndIsReplacedToTheEnd) {
  writeFile(target(), "# Notes\n\n" + kBegin + "\nhalf-deleted section\n\nmore\n");
  auto r = run({"--non-interactive"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no end marker, everything from the begin marker to the end of the file is replaced. The
  // text before the marker is kept.
  EXPECT_EQ(readFile(target()), "# Notes\n\n" + genericSection());
}

TEST_F(AgentsMd, ForceRewritesTheWholeFile) {
  writeFile(target(), "# Old\n\n" + kBegin + "\nold\n" + kEnd + "\nold tail\n");
  // The owner-only mode set here is what the final check expects to survive the rewrite.
  fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_write);
  auto r = run({"--non-interactive", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Generated " + target().string() + "\n");
  // --force discards the old text outside the markers and writes the full generated file, heading
  // included.
  EXPECT_EQ(readFile(target()), golden("no_instances.md"));
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST_F(AgentsMd, DryRunPrintsEachDirectoryAndWritesNothing) {
  fs::create_directory(project_ / "api");
  fs::create_directory(project_ / "web");
  writeFile(project_ / "web" / "AGENTS.md", "# Web\n");
  auto r = run({"--non-interactive", "--dry-run", "api", "web/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With several directories, each block is headed by the argument exactly as given, so web/ keeps
  // its slash. Blocks are separated by "\n---\n\n". For web, the output is the existing content
  // with the section added, just as a real update would write it.
  EXPECT_EQ(r.out, "# api\n\n" + golden("no_instances.md") + "\n---\n\n# web/\n\n# Web\n\n" + genericSection());
  EXPECT_FALSE(fs::exists(project_ / "api" / "AGENTS.md"));
  EXPECT_EQ(readFile(project_ / "web" / "AGENTS.md"), "# Web\n");

  // One directory: the content alone.
  r = run({"--non-interactive", "--dry-run", "-o", "docs/GUIDE.md"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden("no_instances.md"));
}

TEST_F(AgentsMd, BadArgumentsStopBeforeLaterDirectories) {
  writeFile(project_ / "notes.txt", "x");
  fs::create_directory(project_ / "a");
  fs::create_directory(project_ / "b");
  // Directories are handled in order. a is written before notes.txt stops the run with status 1,
  // so b is never reached.
  auto r = run({"--non-interactive", "a", "notes.txt", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "✅ Generated " + (project_ / "a" / "AGENTS.md").string() + "\n");
  EXPECT_EQ(r.err, "❌ \"" + (project_ / "notes.txt").string() + "\" is not a directory\n");
  EXPECT_FALSE(fs::exists(project_ / "b" / "AGENTS.md"));

  // An absolute --output is rejected before anything is written.
  r = run({"--non-interactive", "-o", "/tmp/elsewhere.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ --output must name a file relative to the target directory, got \"/tmp/elsewhere.md\"\n");
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(AgentsMd, UnwritableDirectoryKeepsTheOldFile) {
  // Root writes anywhere, so the program then runs as an unprivileged user
  // who can read the directory and the file but not write the directory.
  constexpr unsigned kNobody = 65534;
  const std::string original = "# Precious notes\n\nDo not lose me.\n";
  writeFile(target(), original);
  fs::permissions(target(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // These parent directories keep owner write, but nobody else can write them. project_ gets no
  // write bit at all, so the program can neither create nor replace anything in it.
  for (const fs::path& d : {tmp_.path(), home_, home_ / ".config", home_ / ".config" / "tesmiro-assistant"})
    fs::permissions(d, readOnly | fs::perms::owner_write);
  fs::permissions(project_, readOnly);

  RunOptions o = options();
  if (geteuid() == 0) o.uid = kNobody;
  auto r = e2e::runBinary({"agents-md", "--non-interactive"}, o);
  // Write permission is restored right after the run and before the checks, so the temporary
  // directory can still be removed even if a check fails.
  fs::permissions(project_, fs::perms::owner_all);

  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("❌ failed to write " + target().string() + ": "));
  EXPECT_THAT(r.err, HasSubstr("ermission denied"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(target()), original);
  // A count of one means only AGENTS.md is in the directory, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(project_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(AgentsMd, WriteFailingHalfwayKeepsTheOldFile) {
  // A file size limit below the generated file's size makes the write fail
  // part of the way through, as a full disk would.
  const std::string original = "# Precious notes\n\nDo not lose me.\n";
  writeFile(target(), original);
  RunOptions o = options();
  // This limit is applied only to the program's run, so the test's own writeFile above is not
  // affected.
  o.fileSizeBlocks = 2;
  auto r = e2e::runBinary({"agents-md", "--non-interactive"}, o);

  EXPECT_EQ(r.status, 1);
  // The text after the path names the failed step ("write") and then the system's error.
  EXPECT_THAT(r.err, StartsWith("❌ failed to write " + target().string() + ": write "));
  EXPECT_THAT(r.err, HasSubstr("file too large"));
  EXPECT_EQ(readFile(target()), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(project_), fs::directory_iterator()), 1) << "no temporary file left";
}

}  // namespace
