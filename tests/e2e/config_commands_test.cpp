// The config commands and the entry point, driven through the built program
// with a private home directory, as a user would run them.
#include "keyring/store.h"
#include "support/program_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

namespace cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using e2e::readFile;
using e2e::writeFile;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool keyringAvailable() { return std::getenv("TA_TEST_KEYRING") != nullptr; }

// A private home, config directory and working directory per test.
class ConfigCommands : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    fs::permissions(root_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::create_directories(work_);
    // Instance names are unique per test so parallel runs sharing one keyring never meet.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    suffix_ = std::string(info->name()) + "-" + std::to_string(getpid());
  }

  std::string name(const std::string& base) const { return base + "-" + suffix_; }

  e2e::RunResult run(const std::vector<std::string>& args, bool keychain = false, e2e::EnvChanges extra = {}) {
    e2e::RunOptions o;
    o.cwd = work_;
    o.env = cleanEnv(keychain);
    for (auto& [k, v] : extra) o.env[k] = v;
    return e2e::runBinary(args, o);
  }

  fs::path home_ = home(), work_ = root_ / "work", noBus_ = root_ / "nobus";
  std::string suffix_;
};

TEST_F(ConfigCommands, EntryPointBasics) {
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tesmiro-assistant version 0.0.24\n");

  auto bare = run({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_THAT(bare.out, StartsWith("CLI for interacting with Tesmiro Assistant via A2A API\n\nUsage:\n"
                                   "  tesmiro-assistant [command]\n\nAvailable Commands:\n"));
  EXPECT_THAT(bare.out, HasSubstr("\n  config      Manage tesmiro-assistant configuration\n"));
  EXPECT_EQ(bare.err, "");

  auto missing = run({"config", "use-instance"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "❌ accepts 1 arg(s), received 0\n");

  auto unknown = run({"config", "use-instance", "a", "--bogus"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "❌ unknown flag: --bogus\n");

  auto required = run({"config", "set-instance", "x"});
  EXPECT_EQ(required.err, "❌ required flag(s) \"url\" not set\n");
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(ConfigCommands, SetInstanceOnEmptyConfigWithoutKeychain) {
  auto r = run({"config", "set-instance", "prod", "--url", "https://t.example", "--token", "secret-token-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Added instance \"prod\" to " + configFile().string() +
                       "\nTip: Run 'tesmiro-assistant config use-instance prod' to set it as the default\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(configFile()),
            "instances:\n    prod:\n        url: https://t.example\n        token: secret-token-1\n");
  EXPECT_EQ(modeOf(configFile()), 0600u);
  EXPECT_EQ(modeOf(configFile().parent_path()), 0700u);

  // Updating with only --url keeps the token and the sign-in keys.
  writeFile(configFile(),
            "instances:\n    prod:\n        url: https://old\n        token: ${MY_TOKEN}\n"
            "        cli_token_expires_at: \"2030-01-01T00:00:00Z\"\n        api_endpoint: https://api\n");
  r = run({"config", "set-instance", "prod", "-u", "https://new", "-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ Updated instance \"prod\" in " + configFile().string() + "\n✅ Set \"prod\" as the default instance\n");
  std::string file = readFile(configFile());
  EXPECT_THAT(file, HasSubstr("current-instance: prod\n"));
  EXPECT_THAT(file, HasSubstr("url: https://new\n"));
  EXPECT_THAT(file, HasSubstr("token: ${MY_TOKEN}\n"));
  EXPECT_THAT(file, HasSubstr("api_endpoint: https://api\n"));
  EXPECT_THAT(file, HasSubstr("cli_token_expires_at"));
}

TEST_F(ConfigCommands, SetInstanceStoresPlainTokenInKeychain) {
  if (!keyringAvailable()) GTEST_SKIP() << "needs the test keyring (make test)";
  std::string n = name("prod");
  auto r = run({"config", "set-instance", n, "--url", "https://t", "--token", "T-secret-value", "--default"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Added instance \"" + n + "\" to " + configFile().string() +
                       " (token stored in keychain)\n✅ Set \"" + n + "\" as the default instance\n");
  EXPECT_THAT(readFile(configFile()), ::testing::Not(HasSubstr("T-secret-value")));
  auto store = keyring::Store::open();
  ASSERT_TRUE(store) << store.error().message;
  auto token = store->getInstanceToken(n);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "T-secret-value");

  // `current` shows the keychain token masked.
  r = run({"config", "current"}, true);
  EXPECT_THAT(r.out, HasSubstr("Token: T-secret**** (keychain)\n"));

  // An environment reference stays in the file and never reaches the keychain.
  std::string m = name("envref");
  r = run({"config", "set-instance", m, "--url", "https://t", "--token", "${MY_TOKEN}"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("keychain")));
  EXPECT_THAT(readFile(configFile()), HasSubstr("token: ${MY_TOKEN}"));
  EXPECT_TRUE(keyring::isNotFound(store->getInstanceToken(m).error()));

  r = run({"config", "delete-instance", n}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(keyring::isNotFound(store->getInstanceToken(n).error()));
}

TEST_F(ConfigCommands, MigrationMovesPlainTokensOnce) {
  if (!keyringAvailable()) GTEST_SKIP() << "needs the test keyring (make test)";
  std::string a = name("a"), b = name("b");
  std::string original = "instances:\n    " + a + ":\n        url: https://a\n        token: tok-a\n    " + b +
                         ":\n        url: https://b\n        token: tok-b\n    env:\n        url: https://e\n"
                         "        token: ${SOME_TOKEN}\n";
  writeFile(configFile(), original);

  // Without a session bus nothing happens and nothing is printed.
  auto r = run({"config", "path"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(configFile()), original);

  r = run({"config", "path"}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Migrated 2 token(s) to system keychain\n");
  std::string file = readFile(configFile());
  EXPECT_THAT(file, ::testing::Not(HasSubstr("tok-")));
  EXPECT_THAT(file, HasSubstr("token: ${SOME_TOKEN}"));
  auto store = keyring::Store::open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->getInstanceToken(a).value_or(""), "tok-a");
  EXPECT_EQ(store->getInstanceToken(b).value_or(""), "tok-b");
  EXPECT_TRUE(keyring::isNotFound(store->getInstanceToken("__tesmiro-assistant-keyring-probe__").error()));

  // Nothing left to move: silent.
  r = run({"config", "path"}, true);
  EXPECT_EQ(r.err, "");
  // Help and version never migrate.
  writeFile(configFile(), original);
  r = run({"--version"}, true);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(configFile()), original);
  store->deleteAllForInstance(a);
  store->deleteAllForInstance(b);
}

TEST_F(ConfigCommands, ListCurrentAndDelete) {
  auto r = run({"config", "list"});
  EXPECT_EQ(r.out,
            "No instances configured.\nUse 'tesmiro-assistant config set-instance <name> --url <url>' to add one.\n");
  writeFile(configFile(),
            "current-instance: beta\ninstances:\n"
            "    zeta:\n        url: https://z\n        token: abcdefgh\n"
            "    beta:\n        url: ${BASE}/b\n        token: 0123456789abcdefghij\n"
            "        cli_token: ct\n        api_endpoint: https://api.b\n"
            "    alpha:\n        url: https://a\n        token: $ALPHA_REF\n");
  r = run({"config", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config: " + configFile().string() + "\n\n" +
                       "CURRENT  NAME   URL        AUTH               API ENDPOINT\n"
                       "         alpha  https://a  Not authenticated  -\n"
                       "*        beta   ${BASE}/b  Authenticated      https://api.b\n"
                       "         zeta   https://z  Not authenticated  -\n");

  struct Case {
    const char* instance;
    const char* token;
  };
  const Case cases[] = {{"beta", "01234567****"}, {"zeta", "****"}, {"alpha", "$ALPHA_REF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    ASSERT_EQ(run({"config", "use-instance", c.instance}).status, 0);
    r = run({"config", "current"});
    EXPECT_THAT(r.out, HasSubstr(std::string("Current instance: ") + c.instance + "\n"));
    EXPECT_THAT(r.out, HasSubstr(std::string("Token: ") + c.token + "\n"));
  }

  r = run({"config", "delete-instance", "alpha"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "✅ Deleted instance \"alpha\"\n");
  EXPECT_EQ(r.err, "⚠️  This was the current instance. No instance is now selected.\n");
  EXPECT_THAT(readFile(configFile()), ::testing::Not(HasSubstr("current-instance")));
  r = run({"config", "current"});
  EXPECT_EQ(r.out,
            "Config: " + configFile().string() +
                "\n\nNo current instance set.\nUse 'tesmiro-assistant config use-instance <name>' to set one.\n");
  r = run({"config", "use-instance", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ instance \"alpha\" not found in config\n");
}

TEST_F(ConfigCommands, PathListsCandidatesAndMarksTheOneInUse) {
  auto r = run({"config", "path", "--local"});
  EXPECT_EQ(r.out,
            "tesmiro-assistant.yaml\n\nSearch paths (in order of priority):\n"
            "* 1. tesmiro-assistant.yaml\n  2. " +
                configFile().string() + "\n");
  r = run({"config", "path"});
  EXPECT_EQ(r.out, configFile().string() +
                       "\n\nSearch paths (in order of priority):\n"
                       "  1. tesmiro-assistant.yaml\n* 2. " +
                       configFile().string() + "\n");
  // --local writes the file in the working directory.
  r = run({"config", "--local", "set-instance", "loc", "-u", "https://l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "tesmiro-assistant.yaml"));
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(ConfigCommands, Projects) {
  fs::create_directories(home_ / "code/app");
  writeFile(work_ / "file.txt", "x");
  auto r = run({"config", "add-project", "my-app", "~/code/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Added project \"my-app\" (" + (home_ / "code/app").string() + ")\n");
  EXPECT_THAT(readFile(configFile()), HasSubstr("path: ~/code/app\n"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case failures[] = {
      {{"my.app", "/tmp"},
       "❌ invalid project name \"my.app\": must be alphanumeric with hyphens/underscores, starting with "
       "alphanumeric\n"},
      {{"--", "-x", "/tmp"},
       "❌ invalid project name \"-x\": must be alphanumeric with hyphens/underscores, starting with alphanumeric\n"},
      {{"my-app", "/tmp"}, "❌ project \"my-app\" already exists\n"},
      {{"other", "file.txt"}, "❌ path is not a directory: file.txt\n"},
      {{"other", "~/missing"}, "❌ path does not exist: ~/missing\n"},
  };
  for (const Case& c : failures) {
    std::vector<std::string> args = {"config", "add-project"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  ASSERT_EQ(run({"config", "add-project", "second", "/tmp"}).status, 0);
  // Two entries with one name (edited by hand) are both removed.
  std::string file = readFile(configFile());
  writeFile(configFile(), file + "    - name: my-app\n      path: /var\n");
  r = run({"config", "list-projects"});
  EXPECT_EQ(r.out, "Config: " + configFile().string() + "\n\nNAME    PATH\nmy-app  " + (home_ / "code/app").string() +
                       "\nsecond  /tmp\nmy-app  /var\n");
  r = run({"config", "remove-project", "my-app"});
  EXPECT_EQ(r.out, "✅ Removed project \"my-app\"\n");
  r = run({"config", "list-projects"});
  EXPECT_THAT(r.out, HasSubstr("\nNAME    PATH\nsecond  /tmp\n"));
  r = run({"config", "remove-project", "my-app"});
  EXPECT_EQ(r.err, "❌ project \"my-app\" not found\n");
}

TEST_F(ConfigCommands, BrokenFilesFailWithoutDamage) {
  std::string broken = "instances:\n    prod: [unclosed\n";
  writeFile(configFile(), broken);
  auto r = run({"config", "set-instance", "x", "-u", "https://x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("❌ failed to load config: failed to parse config file: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(readFile(configFile()), broken);

  // Group and other permission bits only warn, once.
  writeFile(configFile(), "instances:\n    a:\n        url: https://a\n",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  r = run({"config", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "⚠️  config file " + configFile().string() +
                       " has insecure permissions 644; consider running 'chmod 600 " + configFile().string() + "'\n");
}

TEST_F(ConfigCommands, UnwritableDirectoryKeepsTheOldFile) {
  // Root writes anywhere, so the program runs as an unprivileged user whose
  // file is readable but whose directory is not writable.
  constexpr unsigned kNobody = 65534;
  bool asRoot = geteuid() == 0;
  std::string original = "instances:\n    a:\n        url: https://a\n";
  writeFile(configFile(), original);
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(home_ / ".config", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path dir = configFile().parent_path();
  if (asRoot) {
    ASSERT_EQ(chown(configFile().c_str(), kNobody, kNobody), 0);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  } else {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  e2e::RunOptions o;
  o.cwd = "/";
  o.env = {{"HOME", home_.string()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"TESMIRO_ASSISTANT_CONFIG", std::nullopt},
           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
           {"XDG_RUNTIME_DIR", noBus_.string()}};
  if (asRoot) o.uid = kNobody;
  auto r = e2e::runBinary({"config", "set-instance", "b", "-u", "https://b"}, o);
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("❌ failed to save config: failed to write config file: "));
  EXPECT_THAT(r.err, HasSubstr("ermission denied"));
  EXPECT_EQ(readFile(configFile()), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
}

}  // namespace
}  // namespace cli
