/*
 * Tests SystemdManager against a fake systemctl and a temporary directory tree, so no real user
 * service is touched. The fake records each argv and environment, answers the "show" verb with a
 * scripted property list and fails any verb in its failing set. This lets each test check both the
 * order of systemctl verbs and the exact wrapped error text. Fixture tests share one manager whose
 * unit lies under the temporary configuration directory. Free tests cover condition identity, the
 * session bus address handed to systemctl and the configuration base directory.
 */
#include "service/systemd_manager.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace service {
namespace {

namespace fs = std::filesystem;

// systemctl as the manager sees it: records each call, answers "show" with
// a scripted state and fails the verbs it is told to.
struct FakeSystemctl {
  // Every argv passed to the runner, in call order; tests clear it between steps so verbs() lists
  // only the calls of the step under test.
  std::vector<std::vector<std::string>> calls;
  // The environment given to each call, kept parallel to calls so a test can check what a given
  // systemctl run received.
  std::vector<std::vector<std::string>> envs;
  // Verbs, compared with argv[2] such as "stop", for which the runner reports exit status 1 with
  // an "Access denied" output.
  std::set<std::string> failing;
  // The answer to "show"; the default is a stopped unit, so start and stop see a known state
  // unless a case sets another.
  std::string show = "ActiveState=inactive\nMainPID=0\nSubState=dead\n";

  // The runner captures this, so the fake must outlive the manager holding it; the fixture
  // declares systemctl_ before manager_, so it is built first and destroyed last.
  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
      calls.push_back(argv);
      envs.push_back(env);
      // Every command has the form "systemctl --user <verb> ...", so the verb is the third word; a
      // shorter argv gives an empty verb.
      std::string verb = argv.size() > 2 ? argv[2] : "";
      // The expected messages elsewhere show this output inside "(output: ...)" with its trailing
      // line feed gone.
      if (failing.count(verb))
        return CommandOutput{"Failed to " + verb + ": Access denied\n", base::Error{base::Errc::io, "exit status 1"}};
      return CommandOutput{verb == "show" ? show : "", std::nullopt};
    };
  }
  // The verbs run, in order ("daemon-reload", "enable", ...).
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    // Same verb extraction as the runner, so failing entries and verb lists use the same names.
    for (const auto& c : calls) out.push_back(c.size() > 2 ? c[2] : "");
    return out;
  }
};

class SystemdManagerTest : public ::testing::Test {
 protected:
  // Removed after each test; neither home nor cfg exists beforehand, so install must create the
  // unit directory itself.
  support::TempDir tmp_{"ta-daemon"};
  FakeSystemctl systemctl_;
  // The configuration directory argument acts as the configuration base directory, so the unit
  // lands in cfg/systemd/user, which unit_ spells out.
  SystemdManager manager_{tmp_.path() / "home", tmp_.path() / "cfg", systemctl_.runner()};
  fs::path unit_ = tmp_.path() / "cfg" / "systemd" / "user" / "tesmiro-assistant-tunnel.service";

  // Installs with default options and forgets the resulting calls, so a test's verb list starts at
  // its own operation; a failed ASSERT here returns only from this helper.
  void installQuietly() {
    ASSERT_TRUE(manager_.install({}));
    systemctl_.calls.clear();
  }
};

TEST_F(SystemdManagerTest, InstallWritesTheUnitAndReloads) {
  ::umask(077);
  auto st = manager_.install({.instance = "prod", .startOnLogin = true});
  ::umask(022);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(manager_.unitPath(), unit_);
  struct stat fileSt {
  }, dirSt{};
  ASSERT_EQ(::stat(unit_.c_str(), &fileSt), 0);
  ASSERT_EQ(::stat(unit_.parent_path().c_str(), &dirSt), 0);
  EXPECT_EQ(fileSt.st_mode & 07777, 0644u);
  EXPECT_EQ(dirSt.st_mode & 07777, 0755u);
  std::ifstream in(unit_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // ExecStart must name this test binary, because findBinaryPath resolves the running program.
  auto self = findBinaryPath();
  ASSERT_TRUE(self);
  EXPECT_NE(text.find("\nExecStart=" + *self + " tunnel connect --instance prod\n"), std::string::npos) << text;
  // ReadWritePaths is the configuration base directory joined with the program's own subdirectory.
  EXPECT_NE(text.find("\nReadWritePaths=" + (tmp_.path() / "cfg" / "tesmiro-assistant").string() + "\n"),
            std::string::npos);
  // Only reload and enable: install does not start the service.
  EXPECT_EQ(systemctl_.verbs(), (std::vector<std::string>{"daemon-reload", "enable"}));
  EXPECT_EQ(systemctl_.calls[1],
            (std::vector<std::string>{"systemctl", "--user", "enable", "tesmiro-assistant-tunnel"}));
}

TEST_F(SystemdManagerTest, InstallWithoutStartOnLoginDoesNotEnable) {
  ASSERT_TRUE(manager_.install({.startOnLogin = false}));
  EXPECT_EQ(systemctl_.verbs(), (std::vector<std::string>{"daemon-reload"}));
}

// A second install is refused even with a different instance; the unchanged write time proves the
// unit was not rewritten, and no systemctl ran.
TEST_F(SystemdManagerTest, SecondInstallChangesNothing) {
  ASSERT_TRUE(manager_.install({.instance = "a"}));
  auto before = fs::last_write_time(unit_);
  systemctl_.calls.clear();
  auto st = manager_.install({.instance = "b"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrAlreadyInstalled));
  EXPECT_TRUE(systemctl_.calls.empty());
  EXPECT_EQ(fs::last_write_time(unit_), before);
}

// Each case fails one verb; afterwards the unit must be gone, and the verb list proves no reload
// runs to undo the failed one.
TEST_F(SystemdManagerTest, FailedInstallRemovesTheUnitWithoutASecondReload) {
  struct Case {
    const char* failing;
    std::vector<std::string> verbs;
    const char* want;
  };
  // Each message stacks the step, then the command with its arguments, then the runner's failure,
  // then the output with its line feed dropped.
  const Case cases[] = {
      {"daemon-reload",
       {"daemon-reload"},
       "failed to reload systemd daemon: systemctl --user daemon-reload failed: exit status 1 (output: Failed to "
       "daemon-reload: Access denied)"},
      {"enable",
       {"daemon-reload", "enable"},
       "failed to enable service: systemctl --user enable tesmiro-assistant-tunnel failed: exit status 1 (output: "
       "Failed to enable: Access denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    systemctl_.calls.clear();
    // Replaced per case, so the enable case does not still fail daemon-reload from the case
    // before.
    systemctl_.failing = {c.failing};
    auto st = manager_.install({.startOnLogin = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(systemctl_.verbs(), c.verbs);
    EXPECT_FALSE(fs::exists(unit_));
  }
}

// A line feed in the instance is caught while rendering, before the configuration directory is
// created or any systemctl runs.
TEST_F(SystemdManagerTest, RefusedValueCreatesNothing) {
  auto st = manager_.install({.instance = "a\nb"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to generate service file: instance name \"a\\nb\" contains a control character");
  EXPECT_FALSE(fs::exists(tmp_.path() / "cfg"));
  EXPECT_TRUE(systemctl_.calls.empty());
}

// Failures of stop and disable are tolerated, so an installed unit can still be removed;
// daemon-reload still runs last.
TEST_F(SystemdManagerTest, UninstallRemovesTheFileEvenWhenStopAndDisableFail) {
  installQuietly();
  systemctl_.failing = {"stop", "disable"};
  ASSERT_TRUE(manager_.uninstall());
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(systemctl_.verbs(), (std::vector<std::string>{"stop", "disable", "daemon-reload"}));

  // With the file gone, a second uninstall reports the not-installed condition.
  auto again = manager_.uninstall();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrNotInstalled));
}

// Unlike stop and disable, a failed reload is reported, yet the file is already removed;
// rfind(prefix, 0) == 0 is a starts-with test.
TEST_F(SystemdManagerTest, UninstallReportsAFailedReload) {
  installQuietly();
  systemctl_.failing = {"daemon-reload"};
  auto st = manager_.uninstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to reload systemd daemon: systemctl --user daemon-reload failed: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(unit_));
}

TEST_F(SystemdManagerTest, OperationsFollowTheState) {
  const std::string running = "ActiveState=active\nMainPID=77\nSubState=running\n";
  const std::string stopped = "ActiveState=inactive\nMainPID=0\nSubState=dead\n";
  struct Case {
    const char* name;
    bool installed;
    std::string show;
    std::set<std::string> failing;
    base::Status (SystemdManager::*op)();
    std::vector<std::string> verbs;
    std::optional<base::Error> condition;  // the expected condition, compared by identity
    const char* wantText;                  // or the expected wrapped text (prefix)
  };
  // Start and stop ask "show" first and refuse with a condition when the state already matches;
  // restart skips "show"; a failing "show" does not block start.
  const Case cases[] = {
      {"start when not installed", false, stopped, {}, &SystemdManager::start, {}, ErrNotInstalled, nullptr},
      {"start when stopped", true, stopped, {}, &SystemdManager::start, {"show", "start"}, std::nullopt, nullptr},
      {"start when running", true, running, {}, &SystemdManager::start, {"show"}, ErrAlreadyRunning, nullptr},
      {"start fails",
       true,
       stopped,
       {"start"},
       &SystemdManager::start,
       {"show", "start"},
       std::nullopt,
       "failed to start service: systemctl --user start tesmiro-assistant-tunnel failed: exit status 1 (output: "},
      {"stop when not installed", false, running, {}, &SystemdManager::stop, {}, ErrNotInstalled, nullptr},
      {"stop when running", true, running, {}, &SystemdManager::stop, {"show", "stop"}, std::nullopt, nullptr},
      {"stop when stopped", true, stopped, {}, &SystemdManager::stop, {"show"}, ErrNotRunning, nullptr},
      {"stop fails",
       true,
       running,
       {"stop"},
       &SystemdManager::stop,
       {"show", "stop"},
       std::nullopt,
       "failed to stop service: systemctl --user stop tesmiro-assistant-tunnel failed: "},
      {"restart when not installed", false, stopped, {}, &SystemdManager::restart, {}, ErrNotInstalled, nullptr},
      {"restart when stopped", true, stopped, {}, &SystemdManager::restart, {"restart"}, std::nullopt, nullptr},
      {"restart fails",
       true,
       running,
       {"restart"},
       &SystemdManager::restart,
       {"restart"},
       std::nullopt,
       "failed to restart service: systemctl --user restart tesmiro-assistant-tunnel failed: "},
      {"start with unknown status",
       true,
       stopped,
       {"show"},
       &SystemdManager::start,
       {"show", "start"},
       std::nullopt,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from a known state: the unit is removed, errors ignored, and reinstalled
    // only when the case needs it.
    fs::remove(unit_, ec);
    if (c.installed) installQuietly();
    systemctl_.calls.clear();
    systemctl_.show = c.show;
    systemctl_.failing = c.failing;
    // Calls the case's operation through its member pointer on the shared manager.
    base::Status st = (manager_.*c.op)();
    EXPECT_EQ(systemctl_.verbs(), c.verbs);
    if (c.condition) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(is(st.error(), *c.condition)) << st.error().message;
    } else if (c.wantText) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind(c.wantText, 0), 0u) << st.error().message;
      // A wrapped failure must not count as the condition: is() compares identity, and wrapping
      // gives a different error.
      EXPECT_FALSE(is(st.error(), ErrNotRunning));
    } else {
      EXPECT_TRUE(st) << st.error().message;
    }
  }
}

TEST_F(SystemdManagerTest, Status) {
  auto info = manager_.status();
  ASSERT_TRUE(info);
  // Not installed: no systemctl call, yet configPath and logPath are still filled.
  EXPECT_FALSE(info->installed);
  EXPECT_EQ(info->status, "Not installed");
  EXPECT_EQ(info->configPath, unit_.string());
  EXPECT_EQ(info->logPath, "journalctl --user -u tesmiro-assistant-tunnel");
  EXPECT_TRUE(systemctl_.calls.empty());

  installQuietly();
  systemctl_.show = "ActiveState=active\nMainPID=31337\nSubState=running\n";
  info = manager_.status();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->installed && info->running);
  EXPECT_EQ(info->pid, 31337);
  EXPECT_EQ(info->status, "Running (PID 31337)");
  // Status asks "show" for exactly the three properties applyShowOutput reads.
  EXPECT_EQ(systemctl_.calls.back(),
            (std::vector<std::string>{"systemctl", "--user", "show", "tesmiro-assistant-tunnel",
                                      "--property=ActiveState", "--property=MainPID", "--property=SubState"}));

  // A failing "show" does not fail status: the unit is reported installed with an unknown state
  // and running false.
  systemctl_.failing = {"show"};
  info = manager_.status();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->installed);
  EXPECT_FALSE(info->running);
  EXPECT_EQ(info->status, "Installed but status unknown");
}

// A condition matches only itself, and a wrapped condition matches none, not even the one it
// wraps.
TEST(SystemdManager, ConditionsAreComparedByIdentity) {
  EXPECT_TRUE(is(ErrNotInstalled, ErrNotInstalled));
  EXPECT_FALSE(is(ErrNotInstalled, ErrAlreadyInstalled));
  EXPECT_FALSE(is(base::wrap(ErrNotRunning, "failed to stop daemon"), ErrNotRunning));
  const base::Error* all[] = {&ErrSystemdNotAvailable, &ErrNotInstalled, &ErrAlreadyInstalled, &ErrNotRunning,
                              &ErrAlreadyRunning};
  // Over all pairs of the five conditions, is() is true exactly when both are the same object.
  for (const base::Error* a : all)
    for (const base::Error* b : all) EXPECT_EQ(is(*a, *b), a == b);
}

TEST(SystemdManager, SystemctlGetsOneSessionBusAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> dbus, runtime;
    std::string want;
  };
  const Case cases[] = {
      {"session address kept", "unix:path=/tmp/custom-bus", "/run/user/5", "unix:path=/tmp/custom-bus"},
      {"empty address: runtime dir", "", "/tmp/rt", "unix:path=/tmp/rt/bus"},
      {"neither: user id", std::nullopt, std::nullopt, "unix:path=/run/user/" + std::to_string(::getuid()) + "/bus"},
  };
  support::TempDir tmp("ta-daemon");
  // A marker variable proves the rest of this process's environment reaches systemctl unchanged.
  support::ScopedEnv mark("TA_DAEMON_TEST_MARK", "1");  // the rest of the environment is passed on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", c.dbus);
    support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    FakeSystemctl fake;
    SystemdManager manager(tmp.path(), tmp.path(), fake.runner());
    (void)manager.restart();  // not installed: no systemctl
    ASSERT_TRUE(manager.install({}));
    // Install with default options runs only daemon-reload, so exactly one environment is
    // recorded.
    ASSERT_EQ(fake.envs.size(), 1u);
    const auto& env = fake.envs[0];
    auto count = std::count_if(env.begin(), env.end(),
                               [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
    EXPECT_EQ(count, 1);
    // The replacement is the last entry, and count shows no inherited copy is left.
    EXPECT_EQ(env.back(), "DBUS_SESSION_BUS_ADDRESS=" + c.want);
    EXPECT_NE(std::find(env.begin(), env.end(), "TA_DAEMON_TEST_MARK=1"), env.end());
    // Uninstalled so the next case can install again into the same directory without the
    // already-installed condition.
    ASSERT_TRUE(manager.uninstall());
  }
}

TEST(SystemdManager, ConfigBaseDir) {
  {
    support::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(configBaseDir("/home/a"), fs::path("/x/cfg"));
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so <home>/.config is used.
    support::ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(configBaseDir("/home/a"), fs::path("/home/a/.config"));
  }
}

}  // namespace
}  // namespace service
