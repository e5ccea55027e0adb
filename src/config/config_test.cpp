/*
 * Tests the configuration module end to end against real files. The tests cover where the file is
 * looked for, which candidate load picks, the exact bytes a save writes, round trips of awkward
 * text, parse and read errors, and permission warnings. They also cover atomic, permission-keeping
 * saves, concurrent updates, instance selection, ${NAME} expansion, RFC 3339 parsing and the move
 * of plain tokens to a keychain. The ConfigFiles fixture gives each test a temporary home, a
 * working directory and a cleared environment, and routes warnings into a vector so tests can
 * assert on them. The remaining tests work on records in memory.
 */
#include "config/config.h"

#include "config/yaml_codec.h"
#include "support/files.h"
#include "support/scoped.h"

#include "base/quote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <list>
#include <set>
#include <thread>

namespace config {
namespace {

namespace fs = std::filesystem;
using support::LockedDir;
using support::modeOf;
using support::readFile;
using support::ScopedCwd;
using support::ScopedEnv;
using support::TempDir;
using support::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Owner read and write only, so files written with it load without a permission warning.
constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// Every test gets its own home, working directory and environment, and
// collects the warnings instead of printing them.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty temporary path would make home_ and work_ relative, so the test stops before
    // creating anything.
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The ScopedEnv objects live in a list, which never moves an element when another is added,
    // and they last as long as the fixture.
    env_.emplace_back("HOME", home_.string());
    // With XDG_CONFIG_HOME and the explicit file unset, homeFile() is the home candidate and the
    // local candidate is looked for in work_.
    env_.emplace_back("XDG_CONFIG_HOME", std::nullopt);
    env_.emplace_back("TESMIRO_ASSISTANT_CONFIG", std::nullopt);
    cwd_.emplace(work_);
    // The sink captures this, so TearDown must put the default back before the fixture is
    // destroyed.
    setWarningSink([this](std::string_view w) { warnings_.emplace_back(w); });
  }
  void TearDown() override { setWarningSink({}); }

  fs::path homeFile() const { return home_ / ".config" / "tesmiro-assistant" / "config.yaml"; }
  // Variables set here join env_ and so last until the end of the test.
  void setEnv(std::string name, std::optional<std::string> value) {
    env_.emplace_back(std::move(name), std::move(value));
  }

  TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path work_ = tmp_.path() / "work";
  std::list<ScopedEnv> env_;
  std::optional<ScopedCwd> cwd_;
  std::vector<std::string> warnings_;
};

// ---- paths and candidate search ----

TEST_F(ConfigFiles, HomeDirectoryFollowsXdgConfigHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    fs::path want;
  };
  // An empty XDG_CONFIG_HOME is treated as unset and falls back to $HOME/.config.
  const Case cases[] = {
      {"xdg set", (tmp_.path() / "xdg").string(), tmp_.path() / "xdg" / "tesmiro-assistant"},
      {"xdg empty", "", home_ / ".config" / "tesmiro-assistant"},
      {"xdg unset", std::nullopt, home_ / ".config" / "tesmiro-assistant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(homeConfigDir().value(), c.want);
    EXPECT_EQ(homeConfigPath().value(), c.want / "config.yaml");
    EXPECT_EQ(statePath().value(), c.want / "state.yaml");
    EXPECT_EQ(historyPath().value(), c.want / "history");
  }
}

TEST_F(ConfigFiles, CandidatesAreExplicitFileOrLocalThenHome) {
  // The local candidate stays relative and is not joined with the working directory.
  EXPECT_THAT(configPaths().value(), ElementsAre(fs::path("tesmiro-assistant.yaml"), homeFile()));
  setEnv("TESMIRO_ASSISTANT_CONFIG", "/some/where.yaml");
  EXPECT_THAT(configPaths().value(), ElementsAre(fs::path("/some/where.yaml")));
}

TEST_F(ConfigFiles, LoadPicksTheFirstExistingCandidate) {
  const fs::path explicitFile = tmp_.path() / "explicit.yaml";
  struct Case {
    const char* name;
    bool explicitSet, explicitExists, local, home;
    std::string wantURL;  // of instance "x"; empty: nothing loaded
    fs::path wantPath;
  };
  // The second case shows that an explicit file that is set but missing does not fall back to the
  // local or home files, though both exist.
  const Case cases[] = {
      {"explicit wins over local", true, true, true, true, "explicit", explicitFile},
      {"missing explicit file gives empty home config", true, false, true, true, "", homeFile()},
      {"local wins over home", false, false, true, true, "local", "tesmiro-assistant.yaml"},
      {"home when no local", false, false, false, true, "home", homeFile()},
      {"nothing anywhere", false, false, false, false, "", homeFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no files, since the loop reuses the same paths.
    fs::remove(explicitFile);
    fs::remove(work_ / "tesmiro-assistant.yaml");
    fs::remove(homeFile());
    if (c.explicitExists) writeFile(explicitFile, "instances:\n  x:\n    url: explicit\n", kPrivate);
    if (c.local) writeFile(work_ / "tesmiro-assistant.yaml", "instances:\n  x:\n    url: local\n", kPrivate);
    if (c.home) writeFile(homeFile(), "instances:\n  x:\n    url: home\n", kPrivate);
    ScopedEnv env("TESMIRO_ASSISTANT_CONFIG",
                  c.explicitSet ? std::optional<std::string>(explicitFile.string()) : std::nullopt);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->path(), c.wantPath);
    if (c.wantURL.empty()) {
      EXPECT_THAT(cfg->instances, IsEmpty());
    } else {
      EXPECT_EQ(cfg->instances.at("x").url, c.wantURL);
    }
  }
}

TEST_F(ConfigFiles, FirstSaveCreatesPrivateDirectoriesAndFile) {
  // The two directory levels under tmp_ do not exist yet, so the save must create deep, er and the
  // program's directory below them.
  setEnv("XDG_CONFIG_HOME", (tmp_.path() / "deep" / "er").string());
  auto cfg = load();
  ASSERT_TRUE(cfg);
  cfg->instances["prod"].url = "https://prod.example";
  ASSERT_TRUE(cfg->save());
  const fs::path file = tmp_.path() / "deep" / "er" / "tesmiro-assistant" / "config.yaml";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // Every directory created on the way gets 0700, not only the last one.
  EXPECT_EQ(modeOf(tmp_.path() / "deep"), 0700u);
  EXPECT_EQ(readFile(file), "instances:\n    prod:\n        url: https://prod.example\n");
  // Only config.yaml remains, so the temporary file used for the atomic write was renamed into
  // place.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

// ---- the file format ----

TEST_F(ConfigFiles, WritesKeysInOrderWithFourSpacesAndLeavesOutEmptyOnes) {
  Config cfg;
  cfg.currentInstance = "prod";
  // prod's empty CLI token and refresh token are left out of the file. The set fields keep the
  // order url, token, the expiry times, api_endpoint.
  cfg.instances["prod"] = {.url = "https://prod.example",
                           .token = "${PROD_TOKEN}",
                           .cliToken = "",
                           .cliTokenExpiresAt = "2030-01-02T03:04:05Z",
                           .cliRefreshToken = "",
                           .cliRefreshExpiresAt = "2030-02-02T03:04:05+01:00",
                           .apiEndpoint = "https://prod.example/cli"};
  cfg.instances["b-dev"] = {.url = "http://localhost:3000"};
  // Zeta sorts before b-dev because byte order puts uppercase letters first. Its empty url is
  // still written as "", while empty tokens are omitted, and the text "true" is quoted so it stays
  // text.
  cfg.instances["Zeta"] = {.url = "", .token = "true"};
  cfg.projects = {{"my-app", "~/src/my-app"}, {"tmp", "/tmp"}};
  TunnelConfig t;
  t.security.globalDeny = {"*.pem"};
  // An explicit false is written. The unset terminal enabled is left out and reads back as
  // nullopt.
  t.tools.filesystem.enabled = false;
  t.tools.terminal.allowedCommands = {"ls", "git status"};
  t.tools.terminal.timeoutMs = 30000;
  cfg.tunnel = t;
  // Zero is a set value and is written, unlike an absent history size.
  cfg.historySize = 0;
  ASSERT_TRUE(cfg.saveToPath(tmp_.path() / "c.yaml"));
  EXPECT_EQ(cfg.path(), tmp_.path() / "c.yaml");
  EXPECT_EQ(readFile(tmp_.path() / "c.yaml"),
            "current-instance: prod\n"
            "instances:\n"
            "    Zeta:\n"
            "        url: \"\"\n"
            "        token: \"true\"\n"
            "    b-dev:\n"
            "        url: http://localhost:3000\n"
            "    prod:\n"
            "        url: https://prod.example\n"
            "        token: ${PROD_TOKEN}\n"
            "        cli_token_expires_at: 2030-01-02T03:04:05Z\n"
            "        cli_refresh_expires_at: 2030-02-02T03:04:05+01:00\n"
            "        api_endpoint: https://prod.example/cli\n"
            "projects:\n"
            "    -   name: my-app\n"
            "        path: ~/src/my-app\n"
            "    -   name: tmp\n"
            "        path: /tmp\n"
            "tunnel:\n"
            "    security:\n"
            "        global_deny:\n"
            "            -   \"*.pem\"\n"
            "    tools:\n"
            "        filesystem:\n"
            "            enabled: false\n"
            "        terminal:\n"
            "            allowed_commands:\n"
            "                -   ls\n"
            "                -   git status\n"
            "            timeout_ms: 30000\n"
            "history-size: 0\n");

  auto back = loadFromPath(tmp_.path() / "c.yaml");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->currentInstance, "prod");
  ASSERT_EQ(back->instances.size(), 3u);
  const Instance& prod = back->instances.at("prod");
  EXPECT_EQ(prod.token, "${PROD_TOKEN}");
  EXPECT_EQ(prod.cliRefreshExpiresAt, "2030-02-02T03:04:05+01:00");
  EXPECT_EQ(prod.apiEndpoint, "https://prod.example/cli");
  EXPECT_EQ(back->instances.at("Zeta").token, "true");
  EXPECT_EQ(back->projects.at(0).path, "~/src/my-app");
  ASSERT_TRUE(back->tunnel);
  EXPECT_EQ(back->tunnel->tools.filesystem.enabled, std::optional<bool>(false));
  EXPECT_EQ(back->tunnel->tools.terminal.enabled, std::nullopt);
  EXPECT_THAT(back->tunnel->tools.terminal.allowedCommands, ElementsAre("ls", "git status"));
  EXPECT_EQ(back->tunnel->tools.terminal.timeoutMs, 30000);
  EXPECT_EQ(back->historySize, 0);
  EXPECT_EQ(back->getHistorySize(), 0);
}

TEST_F(ConfigFiles, TextThatLooksLikeOtherTypesRoundTripsAsText) {
  Config cfg;
  // Written bare, each of these would read back as something other than the same text, such as a
  // number, boolean, null, comment or collection, or trimmed. The encoder has to quote or escape
  // them.
  const std::string tokens[] = {"123",        "0x1F", "1.5e3", "yes",   "No",          "null",     "~",
                                "on",         "-",    ": x",   "#hash", "line\nbreak", " padded ", "'single'",
                                "\"double\"", "ünï",  "a: b",  "[x]",   "{y}"};
  // Each token gets its own instance, named i0, i1 and so on from the map's size before insertion.
  for (const std::string& t : tokens) cfg.instances["i" + std::to_string(cfg.instances.size())].token = t;
  ASSERT_TRUE(cfg.saveToPath(tmp_.path() / "c.yaml"));
  auto back = loadFromPath(tmp_.path() / "c.yaml");
  ASSERT_TRUE(back) << back.error().message;
  for (const auto& [name, inst] : cfg.instances) EXPECT_EQ(back->instances.at(name).token, inst.token) << name;
}

// Whatever is saved loads back the same: white space at either end and control
// characters survive, and so does a name too long for a plain key.
TEST_F(ConfigFiles, EveryTextLoadsBackAsSaved) {
  const std::string texts[] = {"a\r",
                               "\r",
                               "\ta",
                               "a\t",
                               "a\n",
                               "\na",
                               " a",
                               "a ",
                               "a\x01b",
                               "\x7f",
                               "a\u0085",
                               "a\u2028b",
                               "\u00a0a",
                               "x\u200b",
                               std::string(260, '\0'),
                               std::string(2000, 'k'),
                               std::string(600, '\x1f') + "z",
                               "a\r\nb"};
  Config cfg;
  // current-instance is checked with a trailing carriage return as well.
  cfg.currentInstance = "a\r";
  for (const std::string& t : texts) {
    // Each text serves at once as an instance name, that instance's url and token, a project name
    // and path, and a deny pattern.
    cfg.instances[t] = Instance{.url = t, .token = t};
    cfg.projects.push_back(Project{t, t});
  }
  cfg.tunnel.emplace().security.globalDeny.assign(std::begin(texts), std::end(texts));
  ASSERT_TRUE(cfg.saveToPath(tmp_.path() / "c.yaml"));
  auto back = loadFromPath(tmp_.path() / "c.yaml");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->currentInstance, "a\r");
  ASSERT_EQ(back->instances.size(), cfg.instances.size());
  for (const auto& [name, inst] : cfg.instances) {
    ASSERT_TRUE(back->instances.contains(name)) << base::quote(name);
    EXPECT_EQ(back->instances.at(name).url, inst.url) << base::quote(name);
    EXPECT_EQ(back->instances.at(name).token, inst.token) << base::quote(name);
  }
  ASSERT_EQ(back->projects.size(), cfg.projects.size());
  for (std::size_t i = 0; i < cfg.projects.size(); ++i) {
    EXPECT_EQ(back->projects[i].name, cfg.projects[i].name);
    EXPECT_EQ(back->projects[i].path, cfg.projects[i].path);
  }
  ASSERT_TRUE(back->tunnel);
  EXPECT_EQ(back->tunnel->security.globalDeny, cfg.tunnel->security.globalDeny);
}

// The sandbox keys are kept as written: an unknown mode is the tunnel's to
// refuse, so every other command reads the file as before.
TEST_F(ConfigFiles, TerminalSandboxKeysRoundTrip) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> sandbox;
    std::optional<bool> network;
  };
  // "off" is kept as text rather than read as a boolean. An unknown mode is kept too, for the
  // tunnel to refuse later.
  const Case cases[] = {
      {"both", "tunnel:\n  tools:\n    terminal:\n      sandbox: workspace\n      sandbox_network: false\n",
       "workspace", false},
      {"off reads as text", "tunnel:\n  tools:\n    terminal:\n      sandbox: off\n", "off", std::nullopt},
      {"unknown mode", "tunnel:\n  tools:\n    terminal:\n      sandbox: jail\n", "jail", std::nullopt},
      {"network alone", "tunnel:\n  tools:\n    terminal:\n      sandbox_network: true\n", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(tmp_.path() / "c.yaml", c.text, kPrivate);
    auto cfg = loadFromPath(tmp_.path() / "c.yaml");
    ASSERT_TRUE(cfg) << cfg.error().message;
    ASSERT_TRUE(cfg->tunnel);
    EXPECT_EQ(cfg->tunnel->tools.terminal.sandbox, c.sandbox);
    EXPECT_EQ(cfg->tunnel->tools.terminal.sandboxNetwork, c.network);
    // Each case is saved and loaded again, so the values are checked through the writer as well as
    // the reader.
    ASSERT_TRUE(cfg->saveToPath(tmp_.path() / "c2.yaml"));
    auto back = loadFromPath(tmp_.path() / "c2.yaml");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->tunnel->tools.terminal.sandbox, c.sandbox);
    EXPECT_EQ(back->tunnel->tools.terminal.sandboxNetwork, c.network);
  }
  // Built in memory, this is expected to write sandbox before sandbox_network, with four-space
  // indentation.
  Config cfg;
  cfg.tunnel = TunnelConfig{};
  cfg.tunnel->tools.terminal.sandbox = "read-only";
  cfg.tunnel->tools.terminal.sandboxNetwork = false;
  ASSERT_TRUE(cfg.saveToPath(tmp_.path() / "c3.yaml"));
  EXPECT_EQ(readFile(tmp_.path() / "c3.yaml"),
            "tunnel:\n"
            "    tools:\n"
            "        terminal:\n"
            "            sandbox: read-only\n"
            "            sandbox_network: false\n");
}

TEST_F(ConfigFiles, TextThatIsNotUtf8IsRefusedInsteadOfAltered) {
  writeFile(homeFile(), "current-instance: a\n", kPrivate);
  auto cfg = load();
  ASSERT_TRUE(cfg);
  // The record is changed in memory after a clean load of the home file.
  cfg->instances["a"] = {.url = "u", .token = "tok\xfe"};
  auto st = cfg->save();
  // Encoding refuses the text before any write, so the old file stays exactly as it was.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to marshal config: text is not valid UTF-8: \"tok\\xfe\"");
  EXPECT_EQ(readFile(homeFile()), "current-instance: a\n");
}

TEST_F(ConfigFiles, ReadsPartialFilesAndIgnoresUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    int instances;
    int historySize;
  };
  // None of these is an error. Empty or comment-only text, an empty mapping, a null instances
  // value, unknown keys and an instance with no keys all load, and a missing history size gives
  // the default 100. Files indented by two spaces are read even though saves write four.
  const Case cases[] = {
      {"empty file", "", 0, 100},
      {"comment only", "# nothing yet\n", 0, 100},
      {"empty mapping", "{}\n", 0, 100},
      {"null instances", "instances:\nhistory-size: 7\n", 0, 7},
      {"unknown keys", "colour: blue\ninstances:\n  a:\n    url: u\n    extra: 1\n", 1, 100},
      {"instance without keys", "instances:\n  a:\n", 1, 100},
      {"two-space indentation", "instances:\n  a:\n    url: u\n  b:\n    url: v\n", 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(tmp_.path() / "c.yaml", c.text, kPrivate);
    auto cfg = loadFromPath(tmp_.path() / "c.yaml");
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(static_cast<int>(cfg->instances.size()), c.instances);
    EXPECT_EQ(cfg->getHistorySize(), c.historySize);
    EXPECT_FALSE(cfg->tunnel);
  }
}

TEST_F(ConfigFiles, MalformedFileFailsAndIsLeftUntouched) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantCause;  // after "failed to parse config file: "
  };
  // The first two fail in the YAML parser itself. The rest parse but have the wrong shape, and
  // their positions count from 1. In "history-size: lots" the value follows 14 characters, so it
  // sits at column 15. In the yes/no case the value follows six spaces and "enabled: ", so it sits
  // at column 16.
  const Case cases[] = {
      {"unclosed flow sequence", "instances: [\n  a", "yaml-cpp: error at line"},
      {"bad indentation", "instances:\n    a:\n        url: x\n   b: y\n", "yaml-cpp: error at line"},
      {"text where a number belongs", "history-size: lots\n",
       "line 1, column 15: cannot read \"lots\" into integer history-size"},
      {"list where instances belong", "instances:\n  - a\n",
       "line 2, column 3: cannot read a list into mapping instances"},
      {"mapping where a url belongs", "instances:\n  a:\n    url: {x: 1}\n",
       "line 3, column 10: cannot read a mapping into text instance \"a\" url"},
      {"top-level text", "just words\n", "line 1, column 1: cannot read \"just words\" into mapping the file"},
      {"bad yes/no", "tunnel:\n  tools:\n    terminal:\n      enabled: maybe\n",
       "line 4, column 16: cannot read \"maybe\" into yes/no terminal enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(homeFile(), c.text, kPrivate);
    auto cfg = load();
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message, StartsWith("failed to parse config file: " + c.wantCause));

    // updateConfig fails while loading, so the change never runs and the malformed text stays on
    // disk unchanged.
    auto st = updateConfig([](Config& cf) {
      cf.currentInstance = "changed";
      return base::Status{};
    });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, StartsWith("failed to load config: failed to parse config file: "));
    EXPECT_EQ(readFile(homeFile()), c.text);
  }
}

TEST_F(ConfigFiles, UnreadableFileIsAnErrorNotAMissingFile) {
  // A directory where the file belongs exists as far as stat is concerned, so it is not skipped as
  // missing and the read error comes through.
  fs::create_directories(homeFile());  // a directory where the file should be
  auto cfg = load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message, "failed to read config file: read " + homeFile().string() + ": is a directory");
}

TEST_F(ConfigFiles, WarnsAboutGroupOrOtherPermissions) {
  struct Case {
    fs::perms mode;
    std::string bits;  // empty: no warning
  };
  // Any group or other bit warns, showing the three low octal digits. Owner-only modes, including
  // read-only 0400, do not warn.
  const Case cases[] = {{fs::perms(0644), "644"},
                        {fs::perms(0640), "640"},
                        {fs::perms(0604), "604"},
                        {fs::perms(0600), ""},
                        {fs::perms(0400), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    warnings_.clear();
    writeFile(homeFile(), "instances:\n  a:\n    url: u\n", c.mode);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().message;
    // A warning never stops the load.
    EXPECT_EQ(cfg->instances.size(), 1u) << "loading goes on";
    if (c.bits.empty()) {
      EXPECT_THAT(warnings_, IsEmpty());
    } else {
      const std::string p = homeFile().string();
      EXPECT_THAT(warnings_, ElementsAre("config file " + p + " has insecure permissions " + c.bits +
                                         "; consider running 'chmod 600 " + p + "'"));
    }
  }
}

// ---- saving ----

TEST_F(ConfigFiles, SaveKeepsAnExistingFilesPermissionBits) {
  // 0640 is group-readable, yet the save keeps it rather than tightening it to 0600, which only
  // new files get.
  writeFile(homeFile(), "current-instance: a\n", fs::perms(0640));
  auto cfg = load();
  ASSERT_TRUE(cfg);
  cfg->currentInstance = "b";
  ASSERT_TRUE(cfg->save());
  EXPECT_EQ(modeOf(homeFile()), 0640u);
  EXPECT_EQ(readFile(homeFile()), "current-instance: b\n");
}

TEST_F(ConfigFiles, SaveReplacesTheTargetOfASymlink) {
  const fs::path real = tmp_.path() / "dotfiles" / "config.yaml";
  writeFile(real, "current-instance: a\n", kPrivate);
  fs::create_directories(homeFile().parent_path());
  // The home file becomes a link to a file elsewhere.
  fs::create_symlink(real, homeFile());
  auto cfg = load();
  ASSERT_TRUE(cfg);
  cfg->currentInstance = "b";
  ASSERT_TRUE(cfg->save());
  // The save writes through to the link's target and leaves the link itself in place.
  EXPECT_TRUE(fs::is_symlink(homeFile()));
  EXPECT_EQ(readFile(real), "current-instance: b\n");
}

TEST_F(ConfigFiles, DeletingTheCurrentInstanceDropsTheKey) {
  // Deleting a through updateConfig also clears current-instance, and an empty current-instance is
  // not written at all.
  writeFile(homeFile(), "current-instance: a\ninstances:\n    a:\n        url: u\n    b:\n        url: v\n", kPrivate);
  auto st = updateConfig([](Config& cfg) { return cfg.deleteInstance("a"); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(readFile(homeFile()), "instances:\n    b:\n        url: v\n");
}

TEST_F(ConfigFiles, UnwritableDirectoryGivesAClearErrorAndKeepsTheFile) {
  const std::string before = "current-instance: a\ninstances:\n    a:\n        url: u\n";
  writeFile(homeFile(), before, kPrivate);
  // LockedDir makes the directory unwritable while it lives. Where that cannot take effect, the
  // test is skipped.
  LockedDir lock(homeFile().parent_path());
  if (!lock.locked()) GTEST_SKIP() << "cannot make a directory unwritable here";
  auto st = updateConfig([](Config& cfg) {
    cfg.instances["b"].url = "v";
    return base::Status{};
  });
  ASSERT_FALSE(st);
  // The atomic write fails while creating its temporary file, before the existing file is touched.
  EXPECT_THAT(st.error().message,
              StartsWith("failed to save config: failed to write config file: create temporary file in " +
                         homeFile().parent_path().string() + ": "));
  EXPECT_EQ(readFile(homeFile()), before);
}

TEST_F(ConfigFiles, FailedWriteLeavesTheOldFileWhole) {
  // The new contents exceed the file size limit, so writing them fails half way.
  const std::string before = "current-instance: a\n";
  writeFile(homeFile(), before, kPrivate);
  auto cfg = load();
  ASSERT_TRUE(cfg);
  // 200 instances encode to far more than the 1024-byte file size limit set below.
  for (int i = 0; i < 200; ++i)
    cfg->instances["instance-" + std::to_string(i)].url = "https://example.com/" + std::to_string(i);

  struct sigaction ignore {
  }, old{};
  // SIGXFSZ is ignored so that going past the limit makes the write return an error instead of
  // ending the process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored straight after the save, before any assertion can leave
  // the test with them still in force.
  auto st = cfg->save();
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("failed to write config file: write "));
  EXPECT_EQ(readFile(homeFile()), before);
  // The partly written temporary file is removed, leaving only the original.
  EXPECT_EQ(std::distance(fs::directory_iterator(homeFile().parent_path()), fs::directory_iterator()), 1)
      << "the temporary file is removed";
}

TEST_F(ConfigFiles, ParentThatIsAFileFailsToCreateTheDirectory) {
  // An empty regular file named blocker makes the directory path beneath it impossible to create.
  writeFile(tmp_.path() / "blocker", "", kPrivate);
  Config cfg;
  auto st = cfg.saveToPath(tmp_.path() / "blocker" / "sub" / "config.yaml");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("failed to create config directory: "));
}

TEST_F(ConfigFiles, ConcurrentUpdatesLoseNothing) {
  // Six threads each make fifteen updates, so 90 increments and 90 projects are expected if none
  // is lost.
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::string> errors(kThreads);
  {
    // The jthreads join when this block ends, so every update has finished before the checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &errors] {
        for (int i = 0; i < kEach; ++i) {
          auto st = updateConfig([t, i](Config& cfg) {
            // Read, change and write of the loaded count. Without configLock, two threads could
            // load the same value and one increment would vanish.
            cfg.historySize = cfg.historySize.value_or(0) + 1;
            cfg.projects.push_back({"p" + std::to_string(t) + "-" + std::to_string(i), "/tmp"});
            return base::Status{};
          });
          if (!st) errors[t] = st.error().message;
        }
      });
    }
  }
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->historySize, kThreads * kEach);
  EXPECT_EQ(cfg->projects.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ConfigFiles, UpdateConfigDoesNotSaveWhenTheChangeFails) {
  writeFile(homeFile(), "current-instance: a\n", kPrivate);
  auto st = updateConfig([](Config& cfg) {
    // The change is made and then fn fails, so updateConfig returns that error as it is and saves
    // nothing.
    cfg.currentInstance = "b";
    return cfg.useInstance("missing");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "instance \"missing\" not found in config");
  EXPECT_EQ(readFile(homeFile()), "current-instance: a\n");
}

// ---- instances ----

TEST(ConfigInstances, LookupSelectAndDelete) {
  Config cfg;
  cfg.instances["a"].url = "u";
  cfg.instances["b"].url = "v";

  auto none = cfg.getCurrentInstance();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no current instance set; use 'tesmiro-assistant config use-instance <name>' to set one");
  auto odd = cfg.getInstance("we\"ird\n");
  ASSERT_FALSE(odd);
  // Names are quoted with escapes in errors, so the quote and the newline appear as \" and \n.
  EXPECT_EQ(odd.error().message, "instance \"we\\\"ird\\n\" not found in config");
  EXPECT_EQ(cfg.useInstance("zzz").error().message, "instance \"zzz\" not found in config");
  EXPECT_EQ(cfg.deleteInstance("zzz").error().message, "instance \"zzz\" not found in config");

  ASSERT_TRUE(cfg.useInstance("a"));
  EXPECT_EQ(cfg.getCurrentInstance().value()->url, "u");
  ASSERT_TRUE(cfg.deleteInstance("b"));
  EXPECT_EQ(cfg.currentInstance, "a") << "deleting another instance keeps the current one";
  ASSERT_TRUE(cfg.deleteInstance("a"));
  EXPECT_EQ(cfg.currentInstance, "");
}

// ---- environment references ----

TEST(EnvRefs, ExpandOnlyBracedReferencesToSetVariables) {
  ScopedEnv a("TA_TEST_A", "alpha");
  // An empty variable counts as unset and leaves its reference in place.
  ScopedEnv b("TA_TEST_B", "");
  ScopedEnv u("TA_TEST_UNSET", std::nullopt);
  struct Case {
    std::string in, want;
  };
  // In "$${TA_TEST_A}}", the first $ and the last } are plain text around one reference. In
  // "${${TA_TEST_A}}", the outer "${" is not followed by a name, so only the inner reference
  // expands.
  const Case cases[] = {
      {"${TA_TEST_A}", "alpha"},
      {"https://${TA_TEST_A}.example/${TA_TEST_A}", "https://alpha.example/alpha"},
      {"${TA_TEST_UNSET}", "${TA_TEST_UNSET}"},
      {"${TA_TEST_B}", "${TA_TEST_B}"},  // empty counts as unset
      {"$TA_TEST_A", "$TA_TEST_A"},
      {"${TA_TEST_A", "${TA_TEST_A"},
      {"${}", "${}"},
      {"${1A}", "${1A}"},
      {"${TA-TEST}", "${TA-TEST}"},
      {"$${TA_TEST_A}}", "$alpha}"},
      {"${${TA_TEST_A}}", "${alpha}"},
      {"${TA_TEST_A}${TA_TEST_UNSET}${TA_TEST_A}", "alpha${TA_TEST_UNSET}alpha"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandEnvRefs(c.in), c.want) << c.in;
}

TEST(EnvRefs, PlainSecretIsNonEmptyWithoutReference) {
  struct Case {
    std::string value;
    bool plain;
  };
  // "${1X}" is not a valid reference, so it counts as a plain secret, as does "$TOKEN" without
  // braces.
  const Case cases[] = {{"", false},      {"glsa_abc", true}, {"${TOKEN}", false}, {"pre${TOKEN}", false},
                        {"$TOKEN", true}, {"${1X}", true},    {"${_x9}", false},   {"${TOKEN", true}};
  for (const Case& c : cases) EXPECT_EQ(isPlainSecret(c.value), c.plain) << c.value;
}

TEST(EnvRefs, ResolvedValuesExpandWithoutChangingTheRecord) {
  ScopedEnv tok("TA_TEST_TOKEN", "secret");
  ScopedEnv host("TA_TEST_HOST", std::nullopt);
  // The host variable is unset and $PATH has no braces, so the url resolves to itself.
  Instance in{.url = "https://${TA_TEST_HOST}:443/$PATH",
              .token = "${TA_TEST_TOKEN}",
              .cliToken = "x${TA_TEST_TOKEN}",
              .cliRefreshToken = "${TA_TEST_TOKEN}y"};
  EXPECT_EQ(in.resolvedURL(), "https://${TA_TEST_HOST}:443/$PATH");
  EXPECT_EQ(in.resolvedToken(), "secret");
  EXPECT_EQ(in.resolvedCLIToken(), "xsecret");
  EXPECT_EQ(in.resolvedCLIRefreshToken(), "secrety");
  // Resolving reads the environment at each call, and the stored field keeps the reference.
  EXPECT_EQ(in.token, "${TA_TEST_TOKEN}");
}

// ---- times ----

TEST(Rfc3339, ParsesTimesWithZoneAndRejectsOthers) {
  using namespace std::chrono;
  // Builds a UTC time point from calendar fields. The cases below shift hour and minute by hand to
  // apply a zone offset.
  const auto at = [](int y, unsigned m, unsigned d, int h, int mi, int s) {
    return sys_days(year{y} / month{m} / day{d}) + hours(h) + minutes(mi) + seconds(s);
  };
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  // An offset is subtracted to reach UTC: 03:04:05+01:30 is 01:34:05Z and 03:04:05-02:00 is
  // 05:04:05Z. 2023 is not a leap year, so its February 29 is refused, and hour 24 and second 60
  // are out of range.
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", at(2025, 1, 2, 3, 4, 5)},
      {"2025-01-02T03:04:05+01:30", at(2025, 1, 2, 1, 34, 5)},
      {"2025-01-02T03:04:05-02:00", at(2025, 1, 2, 5, 4, 5)},
      {"2025-01-02T03:04:05.250Z", at(2025, 1, 2, 3, 4, 5) + milliseconds(250)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", system_clock::time_point{}},
      {"", std::nullopt},
      {"not a time", std::nullopt},
      {"2025-01-02", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-01-02 03:04:05Z", std::nullopt},
      {"2025-13-02T03:04:05Z", std::nullopt},
      {"2023-02-29T03:04:05Z", std::nullopt},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T03:04:60Z", std::nullopt},
      {"2025-01-02T03:04:05+0100", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05Zjunk", std::nullopt},
      // Outside the clock's range: clamped, not overflowed.
      {"0001-01-01T00:00:00Z", system_clock::time_point{}},
      {"1677-09-21T00:12:43Z", system_clock::time_point{}},
      {"1969-12-31T23:59:59.999Z", system_clock::time_point{}},
      {"9999-12-31T23:59:59.999999999-23:59", floor<seconds>(system_clock::time_point::max())},
      {"2262-04-11T23:47:16Z", floor<seconds>(system_clock::time_point::max())},
      {"2262-04-11T23:47:15.5Z", floor<seconds>(system_clock::time_point::max()) - milliseconds(500)},
  };
  // Times before 1970 clamp to the epoch, and times past the clock's end clamp to its last whole
  // second. A fraction below that second is kept, so 15.5 lies half a second before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRFC3339(c.text), c.want);
  }
  // An expiry that does not parse gives nullopt rather than an error.
  Instance in{.cliTokenExpiresAt = "garbage"};
  EXPECT_EQ(in.cliTokenExpiry(), std::nullopt);
  in.cliTokenExpiresAt = "2025-01-02T03:04:05Z";
  EXPECT_EQ(in.cliTokenExpiry(), at(2025, 1, 2, 3, 4, 5));
}

// ---- token migration ----

// Records what reaches the keychain; fails for the values listed in `failOn`.
struct RecordingKeychain {
  // Each successful call, recorded as kind:name=token in call order.
  std::vector<std::string> calls;
  std::set<std::string> failOn;

  KeyringSetter setter(std::string kind) {
    // The setter captures this, so it must not outlive the keychain object.
    return [this, kind](const std::string& name, const std::string& token) -> base::Status {
      if (failOn.contains(token)) return base::fail(base::Errc::unavailable, "boom");
      calls.push_back(kind + ":" + name + "=" + token);
      return {};
    };
  }
  // In the order KeyringSetters declares them: instance token, CLI token, CLI refresh token.
  KeyringSetters setters() { return {setter("instance-token"), setter("cli-token"), setter("cli-refresh-token")}; }
};

TEST(Migration, MovesPlainSecretsInFieldOrderAndKeepsReferences) {
  Config cfg;
  cfg.instances["a"] = {.url = "u",
                        .token = "sa",
                        .cliToken = "cli",
                        .cliTokenExpiresAt = "2030-01-01T00:00:00Z",
                        .cliRefreshToken = "ref",
                        .apiEndpoint = "e"};
  // b holds only a reference, so it is skipped and no setter sees it.
  cfg.instances["b"] = {.url = "v", .token = "${B_TOKEN}"};
  RecordingKeychain kc;
  auto [count, st] = cfg.migrateTokensToKeyring(kc.setters());
  ASSERT_TRUE(st);
  // These are a's three plain fields. The expiry and the endpoint are not moved and stay as they
  // were.
  EXPECT_EQ(count, 3);
  EXPECT_THAT(kc.calls, ElementsAre("instance-token:a=sa", "cli-token:a=cli", "cli-refresh-token:a=ref"));
  const Instance& a = cfg.instances.at("a");
  EXPECT_EQ(a.token + a.cliToken + a.cliRefreshToken, "");
  EXPECT_EQ(a.cliTokenExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(a.apiEndpoint, "e");
  EXPECT_EQ(cfg.instances.at("b").token, "${B_TOKEN}");
}

// The migration skips parsing files whose text keeps no token in plain text.
// Whenever the quick look says "none", the parsed file must agree.
TEST(Migration, QuickLookNeverMissesAPlainToken) {
  // The first five texts are judged free of plain tokens: no token line, lone references bare or
  // quoted (with trailing spaces and a carriage return), and plain expiry times. Each later text
  // may hide a token. The ways shown are a trailing comment, a value on the next line, a flow
  // mapping, an escaped or complex key, a merge or alias, a quoted value running over lines, an
  // expiry with a space, a NUL, or a comment.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"current-instance: prod\ninstances:\n    prod:\n        url: https://x\n", false},
      {"instances:\n    prod:\n        url: https://x\n        token: ${PROD_TOKEN}\n", false},
      {"instances:\n    p:\n        token: \"${T}\"\n        cli_token: '${C}'\n        cli_refresh_token: ${R}  \r\n",
       false},
      {"instances:\n    p:\n        api_endpoint: https://x\n        cli_token_expires_at: 2026-01-02T15:04:05Z\n"
       "        cli_refresh_expires_at: 2026-01-02T15:04:05.5+02:00\n",
       false},
      {"instances:\n    p:\n        token: secret\n", true},
      {"instances:\n    p:\n        cli_token: ${A}${B}x\n", true},
      {"instances:\n    p:\n        token: ${A} # note\n", true},
      {"instances:\n    p:\n        token:\n            secret\n", true},
      {"instances:\n    p:\n        token: |\n            secret\n", true},
      {"instances:\n    p: {url: https://x, token: secret}\n", true},
      {"instances:\n    p:\n        \"tok\\x65n\": secret\n", true},
      {"instances:\n    p:\n        ? token\n        : secret\n", true},
      {"base: &b\n    token: secret\ninstances:\n    p:\n        <<: *b\n", true},
      {"t: &t secret\ninstances:\n    p:\n        token: *t\n", true},
      {"instances:\n    p:\n        cli_token_expires_at: \"2026\n          token: secret\"\n", true},
      {"instances:\n    p:\n        cli_token_expires_at: soon token\n", true},
      {std::string("instances:\n    p:\n        tok\0en: x\n", 36), true},
      {"# token: secret\ninstances: {}\n", true},
  };
  // The NUL case is built with an explicit length of 36, so the text keeps the NUL and everything
  // after it.
  for (const auto& [text, may] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mayHoldPlainSecret(text), may);
    // Only texts judged free of plain tokens are decoded, and none of their instances may hold
    // one. A wrong "none" from the quick look would fail here.
    if (mayHoldPlainSecret(text)) continue;
    Config cfg;
    ASSERT_TRUE(detail::decodeConfig(text, cfg));
    for (const auto& [name, in] : cfg.instances) {
      EXPECT_FALSE(isPlainSecret(in.token) || isPlainSecret(in.cliToken) || isPlainSecret(in.cliRefreshToken)) << name;
    }
  }
}

TEST_F(ConfigFiles, LoadingForTheMigrationWarnsAndParsesOnlyWhatMayHoldTokens) {
  // A group-readable file that holds only a reference: the quick look skips parsing, yet the
  // permission warning is still given once.
  writeFile(homeFile(), "instances:\n    p:\n        url: u\n        token: ${T}\n",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto none = loadIfPlainSecrets();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(warnings_.size(), 1u);

  // Now private and holding a plain token, so the file is parsed and bound to the home path.
  writeFile(homeFile(), "instances:\n    p:\n        url: u\n        token: plain\n",
            fs::perms::owner_read | fs::perms::owner_write);
  auto some = loadIfPlainSecrets();
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->instances.at("p").token, "plain");
  EXPECT_EQ((*some)->path(), homeFile());

  // The text mentions token, so parsing is attempted, and its error is returned rather than an
  // empty result.
  writeFile(homeFile(), "instances: [unclosed\n    token: x\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(loadIfPlainSecrets());
}

TEST(Migration, StopsAtTheFirstFailure) {
  struct Case {
    std::string failing;
    int count;
    std::string error;
  };
  // Setters run in field order, so failing on the n-th value leaves n-1 moved: 0 for the SA token,
  // 1 for the CLI token, 2 for the refresh token.
  const Case cases[] = {
      {"sa", 0, "failed to migrate SA token for \"a\": boom"},
      {"cli", 1, "failed to migrate CLI token for \"a\": boom"},
      {"ref", 2, "failed to migrate CLI refresh token for \"a\": boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Config cfg;
    cfg.instances["a"] = {.url = "u", .token = "sa", .cliToken = "cli", .cliRefreshToken = "ref"};
    RecordingKeychain kc;
    kc.failOn = {c.failing};
    auto [count, st] = cfg.migrateTokensToKeyring(kc.setters());
    EXPECT_EQ(count, c.count);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

}  // namespace
}  // namespace config
