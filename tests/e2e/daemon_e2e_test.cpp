// `tunnel daemon` against fake systemctl and journalctl. systemd is only
// looked for, never reached: each run gets a private mount namespace with a
// tmpfs on /run holding systemd/system (or, for the "no systemd" cases, an
// empty /run), and PATH leads to shell scripts that record their arguments
// and environment, keep the service's state in a file and fail a verb when a
// file named fail-<verb> exists.
#include "base/process.h"
#include "support/files.h"
#include "support/namespaces.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exact stderr expected from every `tunnel daemon` subcommand when /run/systemd/system is absent;
// WithoutSystemdEverySubcommandCreatesNothing compares it whole, so any change in wording or
// spacing must be made here too.
constexpr const char* kLongMessage =
    "❌ systemd is not available on this system\n"
    "\n"
    "The 'daemon' subcommand requires systemd, but this system appears to use a different\n"
    "init system (e.g., runit, OpenRC, s6).\n"
    "\n"
    "You can still run the tunnel as a background service by using your init system's\n"
    "native service management. The tunnel runs in foreground mode with:\n"
    "\n"
    "    tesmiro-assistant tunnel connect --all\n"
    "\n"
    "This command handles signals (SIGTERM/SIGINT) properly and can be supervised by\n"
    "any process manager. For example, with runit, create a run script:\n"
    "\n"
    "    #!/bin/sh\n"
    "    exec tesmiro-assistant tunnel connect --all 2>&1\n";

// The verb is $2 because $1 is always --user. Each call appends "systemctl <args>" to calls and
// "call: <args>" plus the inherited DBUS_SESSION_BUS_ADDRESS line to env. show prints the state
// file, start and restart write an active state with MainPID=4242, stop writes an inactive one,
// and other verbs such as daemon-reload, enable and disable are only logged. A fail-<verb> file
// turns any verb into exit 1 with "Failed to <verb> unit: Access denied".
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
# systemctl --user VERB [UNIT] [--property=...]
d="$FAKE_SYSTEMD_DIR"
echo "systemctl $*" >> "$d/calls"
{ echo "call: $*"; env | grep '^DBUS_SESSION_BUS_ADDRESS=' ; } >> "$d/env"
verb="$2"
if [ -e "$d/fail-$verb" ]; then echo "Failed to $verb unit: Access denied" >&2; exit 1; fi
case "$verb" in
  show) cat "$d/state" ;;
  start|restart) printf 'ActiveState=active\nMainPID=4242\nSubState=running\n' > "$d/state" ;;
  stop) printf 'ActiveState=inactive\nMainPID=0\nSubState=dead\n' > "$d/state" ;;
esac
exit 0
)";

// Prints one journal line on stdout and one warning on stderr, so tests can check that both
// streams reach the user. When -f is passed or a slow file exists, it records its pid, sends
// SIGINT to its parent, the program under test, and then execs sleep, which keeps that pid. The
// test can then check that the program killed it instead of leaving it running.
constexpr const char* kFakeJournalctl = R"(#!/bin/sh
d="$FAKE_SYSTEMD_DIR"
echo "journalctl $*" >> "$d/calls"
echo "SYSTEMD_PAGER=$SYSTEMD_PAGER" >> "$d/env"
if [ -e "$d/fail-journalctl" ]; then echo "No journal files were found." >&2; exit 3; fi
echo "Dec 15 12:00:00 host tesmiro-assistant[4242]: level=INFO msg=\"tools registered\""
echo "journal warning on stderr" >&2
# With -f, or when a long journal is still being written ("slow").
keep=""
[ -e "$d/slow" ] && keep=1
for a in "$@"; do [ "$a" = "-f" ] && keep=1; done
if [ -n "$keep" ]; then
  echo $$ > "$d/follower.pid"
  # The user presses Ctrl+C: the terminal sends SIGINT to the program,
  # which runs this script in a process group of its own.
  kill -INT "$PPID"
  exec sleep 30
fi
exit 0
)";

using support::readFile;

// Sets permissions after writing, so the fake scripts get owner_all and can be run, while data
// files stay owner read and write.
void writeFile(const fs::path& p, std::string_view text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  support::writeFile(p, std::string(text));
  fs::permissions(p, perms);
}

// status stays -1 when the program did not exit normally, for instance when it was killed by a
// signal or by the deadline.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Chooses whether run() creates /run/systemd/system inside the fresh tmpfs, which is what the
// program looks for to decide that systemd is present.
enum class Systemd { present, absent };

// Each test gets its own temporary tree: home_ is the program's HOME, bin_ holds the fake tools
// placed first on PATH, and fake_ holds their call log, environment log, service state and
// fail-<verb> markers. The state file persists across run() calls within one test, so later steps
// see what earlier ones did.
class DaemonCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_directories(fake_);
    writeFile(bin_ / "systemctl", kFakeSystemctl, fs::perms::owner_all);
    writeFile(bin_ / "journalctl", kFakeJournalctl, fs::perms::owner_all);
    // The service starts out inactive with MainPID 0, so the first `show` reports a stopped unit.
    writeFile(fake_ / "state", "ActiveState=inactive\nMainPID=0\nSubState=dead\n");
  }

  // Builds the argv as unshareArgv() followed by a shell that mounts a tmpfs on /run, optionally
  // adds systemd/system, and then execs TA_BINARY ($0) with the test's arguments ($@). Overrides
  // in env are applied last, so they win over the defaults, and a nullopt value removes the
  // variable.
  Outcome run(Systemd systemd, const std::vector<std::string>& args,
              std::map<std::string, std::optional<std::string>> env = {}) {
    base::ProcessSpec spec;
    spec.argv = support::unshareArgv();
    std::string setup = systemd == Systemd::present
                            ? "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/system && "
                            : "mount -t tmpfs -o mode=0755 tmpfs /run && ";
    spec.argv.insert(spec.argv.end(), {"sh", "-c", setup + "exec \"$0\" \"$@\"", TA_BINARY});
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = base::currentEnvironment();
    base::setVariable(spec.env, "HOME", home_.string());
    // With XDG_CONFIG_HOME removed, the unit is expected under HOME/.config, which is the path
    // unit() returns.
    base::setVariable(spec.env, "XDG_CONFIG_HOME", std::nullopt);
    // A fixed, recognisable bus address lets tests check from the env log which address systemctl
    // actually received.
    base::setVariable(spec.env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/inherited-bus");
    base::setVariable(spec.env, "FAKE_SYSTEMD_DIR", fake_.string());
    // bin_ comes first, so the fake systemctl and journalctl shadow any real ones on the machine.
    base::setVariable(spec.env, "PATH", bin_.string() + ":/usr/bin:/bin:/usr/sbin:/sbin");
    for (const auto& [k, v] : env) base::setVariable(spec.env, k, v);
    auto r = base::runProcess(spec, {}, base::Deadline::after(20s));
    return Outcome{r.end == base::ProcessEnd::exited ? r.exitStatus : -1, r.out, r.err};
  }

  // Returns the calls logged since the last check and then deletes the log, so each assertion sees
  // only the calls of the commands run after it. The error_code overload keeps remove() from
  // throwing when no call was logged.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(readFile(fake_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::error_code ec;
    fs::remove(fake_ / "calls", ec);
    return out;
  }
  // The unit file path the program is expected to write when XDG_CONFIG_HOME is unset.
  fs::path unit() const { return home_ / ".config" / "systemd" / "user" / "tesmiro-assistant-tunnel.service"; }
  // An empty marker file is enough, since the fake scripts only test for its existence.
  void failVerb(const std::string& verb) { writeFile(fake_ / ("fail-" + verb), ""); }

  // tmp_ must be declared before the paths below, because their initialisers call tmp_.path() and
  // members are initialised in declaration order.
  support::TempDir tmp_{"ta-daemon-e2e"};
  fs::path home_ = tmp_.path() / "home";
  fs::path bin_ = tmp_.path() / "bin";
  fs::path fake_ = tmp_.path() / "fake";
};

#define REQUIRE_NAMESPACES() \
  if (!support::mountNamespacesWork()) GTEST_SKIP() << "no mount namespaces here"

const std::string kUnitName = "tesmiro-assistant-tunnel";
// The exact query the program sends to read the unit's state; it appears in many of the expected
// call lists.
const std::string kShow =
    "systemctl --user show " + kUnitName + " --property=ActiveState --property=MainPID --property=SubState";

TEST_F(DaemonCommands, InstallWritesTheUnit) {
  REQUIRE_NAMESPACES();
  Outcome r = run(Systemd::present, {"tunnel", "daemon", "install", "-i", "prod", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Installing tunnel daemon using Linux (systemd)...\n"
                               "✅ Daemon installed successfully!\n"
                               "\n"
                               "Configuration: {}\n"
                               "Log file: journalctl --user -u tesmiro-assistant-tunnel\n"
                               "\n"
                               "The tunnel will start automatically on login.\n"
                               "Use 'tesmiro-assistant tunnel daemon start' to start the tunnel now.\n"
                               "Use 'tesmiro-assistant tunnel daemon status' to check the status.\n",
                               unit().string()));
  EXPECT_EQ(r.err, "");
  // ExecStart is expected to hold the resolved absolute path of the binary, so the expectation
  // canonicalises TA_BINARY the same way.
  std::string binary = fs::canonical(TA_BINARY).string();
  EXPECT_EQ(readFile(unit()), fmt::format("[Unit]\n"
                                          "Description=Tesmiro Assistant Tunnel\n"
                                          "Documentation=https://tesmiro.com/docs/assistant/cli/tunnel/\n"
                                          "After=network-online.target\n"
                                          "Wants=network-online.target\n"
                                          "\n"
                                          "[Service]\n"
                                          "Type=simple\n"
                                          "ExecStart={} tunnel connect --instance prod --verbose\n"
                                          "\n"
                                          "Restart=on-failure\n"
                                          "RestartSec=10\n"
                                          "Environment=\"HOME={}\"\n"
                                          "\n"
                                          "# Security hardening\n"
                                          "NoNewPrivileges=true\n"
                                          "ProtectSystem=strict\n"
                                          "ProtectHome=read-only\n"
                                          "ReadWritePaths={}/.config/tesmiro-assistant\n"
                                          "\n"
                                          "[Install]\n"
                                          "WantedBy=default.target\n",
                                          binary, home_.string(), home_.string()));
  struct stat st {};
  ASSERT_EQ(::stat(unit().c_str(), &st), 0);
  // Only the permission bits are compared; the expected 0644 leaves the unit readable by everyone
  // but writable only by the owner.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Install order: reload so systemd sees the new file, enable it for login, and then one show.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user enable " + kUnitName,
                                               kShow}));
  // The inherited bus address is the one systemctl sees, once.
  EXPECT_EQ(readFile(fake_ / "env"),
            "call: --user daemon-reload\nDBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/inherited-bus\n"
            "call: --user enable " +
                kUnitName +
                "\nDBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/inherited-bus\n"
                "call: " +
                kShow.substr(strlen("systemctl ")) + "\nDBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/inherited-bus\n");

  // A second install keeps the first unit and succeeds.
  Outcome again = run(Systemd::present, {"tunnel", "daemon", "install", "--all"});
  // The second install exits 0 with a warning; its --all is ignored, and the empty call list shows
  // systemctl was never run.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Installing tunnel daemon using Linux (systemd)...\n");
  EXPECT_EQ(again.err,
            "⚠️  Daemon is already installed. Use 'daemon uninstall' first to reinstall with new options.\n");
  EXPECT_NE(readFile(unit()).find("--instance prod --verbose\n"), std::string::npos);
  EXPECT_TRUE(calls().empty());
}

// Each case checks how its flags map onto ExecStart, what stderr carries, and whether enable runs.
// For example, "-i", "team a" becomes `--instance "team a"` because the value holds a space.
TEST_F(DaemonCommands, InstallOptions) {
  REQUIRE_NAMESPACES();
  std::string binary = fs::canonical(TA_BINARY).string();
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string execStart;
    std::string stderrText;
    bool enable;
  };
  const Case cases[] = {
      {"defaults", {}, binary + " tunnel connect", "", true},
      {"deprecated --terminal changes nothing",
       {"--terminal"},
       binary + " tunnel connect",
       "Flag --terminal has been deprecated, tool enablement is now controlled by the config file "
       "(tunnel.tools.terminal.enabled)\n",
       true},
      {"deprecated --filesystem=false changes nothing",
       {"--filesystem=false", "-a"},
       binary + " tunnel connect --all",
       "Flag --filesystem has been deprecated, tool enablement is now controlled by the config file "
       "(tunnel.tools.filesystem.enabled)\n",
       true},
      {"no start on login",
       {"--start-on-login=false", "-i", "team a"},
       binary + " tunnel connect --instance \"team a\"",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"tunnel", "daemon", "install"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = run(Systemd::present, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.stderrText);
    EXPECT_NE(readFile(unit()).find("\nExecStart=" + c.execStart + "\n"), std::string::npos) << readFile(unit());
    EXPECT_EQ(r.out.find("The tunnel will start automatically on login.") != std::string::npos, c.enable);
    std::vector<std::string> want = {"systemctl --user daemon-reload"};
    if (c.enable) want.push_back("systemctl --user enable " + kUnitName);
    want.push_back(kShow);
    EXPECT_EQ(calls(), want);
    // Deleting the unit makes each case a fresh install; otherwise every case after the first
    // would hit the already-installed path.
    fs::remove(unit());
  }
}

TEST_F(DaemonCommands, UnitPassesSystemdVerify) {
  REQUIRE_NAMESPACES();
  if (base::findProgram("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze not installed";
  // The config directory contains a space and a %, and the instance name contains quotes and a %,
  // to check quoting and specifier escaping in the generated unit.
  fs::path cfg = tmp_.path() / "config home %h";
  Outcome r = run(Systemd::present, {"tunnel", "daemon", "install", "-i", "a \"b\" 100%", "-v"},
                  {{"XDG_CONFIG_HOME", cfg.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path file = cfg / "systemd" / "user" / "tesmiro-assistant-tunnel.service";
  std::string text = readFile(file);
  // The path is expected in quotes, with each % doubled. For example, ".../config home %h" becomes
  // ".../config home %%h", so systemd does not expand %h as a specifier.
  EXPECT_NE(text.find("\nReadWritePaths=\"" + cfg.string().replace(cfg.string().find('%'), 1, "%%") +
                      "/tesmiro-assistant\"\n"),
            std::string::npos)
      << text;
  base::ProcessSpec spec;
  spec.argv = {"systemd-analyze", "verify", file.string()};
  spec.env = base::currentEnvironment();
  spec.stderrTo = base::Output::merge;
  auto v = base::runProcess(spec, {}, base::Deadline::after(30s));
  EXPECT_TRUE(v.end == base::ProcessEnd::exited && v.exitStatus == 0) << v.out << text;
  // verify prints diagnostics that name the file; finding none means no warnings about the unit.
  EXPECT_EQ(v.out.find(file.string()), std::string::npos) << v.out;
}

TEST_F(DaemonCommands, FailedInstallLeavesNothing) {
  REQUIRE_NAMESPACES();
  // The newline would inject an extra directive into the unit. The name is rejected before
  // anything is written, so not even .config is created and systemctl is never called.
  Outcome bad = run(Systemd::present, {"tunnel", "daemon", "install", "-i", "a\nExecStartPre=/bin/sh"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "❌ failed to install daemon: failed to generate service file: instance name "
            "\"a\\nExecStartPre=/bin/sh\" contains a control character\n");
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_TRUE(calls().empty());

  // When enable fails after daemon-reload, the written unit is removed again and no show follows.
  failVerb("enable");
  Outcome r = run(Systemd::present, {"tunnel", "daemon", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ failed to install daemon: failed to enable service: systemctl --user enable " + kUnitName +
                       " failed: exit status 1 (output: Failed to enable unit: Access denied)\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user enable " + kUnitName}));
}

// The steps run in order against the persistent state file. Before install, no subcommand reaches
// systemctl; after install, start, stop and restart move the fake service between states, and
// uninstall ends with no unit.
TEST_F(DaemonCommands, Lifecycle) {
  REQUIRE_NAMESPACES();
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> calls;
  };
  const std::string& show = kShow;
  const std::string notInstalledStatus = fmt::format(
      "Platform: Linux (systemd)\nStatus:   Not installed\nConfig:   {}\n"
      "Logs:     journalctl --user -u tesmiro-assistant-tunnel\n\n"
      "The tunnel daemon is not installed.\nUse 'tesmiro-assistant tunnel daemon install' to install it.\n",
      unit().string());
  // Expected outputs follow the state: status shows Stopped before start, Running (PID 4242) after
  // it, and warnings for a redundant stop or start.
  const Step steps[] = {
      {{"status"}, 0, notInstalledStatus, "", {}},
      {{"start"},
       1,
       "Starting tunnel daemon...\n",
       "❌ daemon is not installed; run 'tesmiro-assistant tunnel daemon install' first\n",
       {}},
      {{"stop"}, 1, "Stopping tunnel daemon...\n", "❌ daemon is not installed\n", {}},
      {{"restart"},
       1,
       "Restarting tunnel daemon...\n",
       "❌ daemon is not installed; run 'tesmiro-assistant tunnel daemon install' first\n",
       {}},
      {{"uninstall"}, 0, "Uninstalling tunnel daemon...\n", "⚠️  Daemon is not installed.\n", {}},
      {{"install", "--start-on-login=false"}, 0, "", "", {"systemctl --user daemon-reload", show}},
      {{"status"},
       0,
       fmt::format("Platform: Linux (systemd)\nStatus:   Stopped\nConfig:   {}\n"
                   "Logs:     journalctl --user -u tesmiro-assistant-tunnel\n\n"
                   "The tunnel daemon is installed but not running.\n"
                   "Use 'tesmiro-assistant tunnel daemon start' to start it.\n",
                   unit().string()),
       "",
       {show}},
      {{"stop"}, 0, "Stopping tunnel daemon...\n", "⚠️  Daemon is not running.\n", {show}},
      {{"start"},
       0,
       "Starting tunnel daemon...\n✅ Daemon started successfully!\n"
       "Use 'tesmiro-assistant tunnel daemon status' to check the status.\n"
       "Use 'tesmiro-assistant tunnel daemon logs' to view logs.\n",
       "",
       {show, "systemctl --user start " + kUnitName}},
      {{"status"},
       0,
       fmt::format("Platform: Linux (systemd)\nStatus:   Running (PID 4242)\nConfig:   {}\n"
                   "Logs:     journalctl --user -u tesmiro-assistant-tunnel\n\n"
                   "The tunnel daemon is running.\n",
                   unit().string()),
       "",
       {show}},
      {{"start"}, 0, "Starting tunnel daemon...\n", "⚠️  Daemon is already running.\n", {show}},
      {{"stop"},
       0,
       "Stopping tunnel daemon...\n✅ Daemon stopped successfully!\n",
       "",
       {show, "systemctl --user stop " + kUnitName}},
      {{"restart"},
       0,
       "Restarting tunnel daemon...\n✅ Daemon restarted successfully!\n",
       "",
       {"systemctl --user restart " + kUnitName}},
      {{"logs", "-n", "10"},
       0,
       "Dec 15 12:00:00 host tesmiro-assistant[4242]: level=INFO msg=\"tools registered\"\n",
       "journal warning on stderr\n",
       {"journalctl --user -u " + kUnitName + " -n 10"}},
      {{"logs"},
       0,
       "Dec 15 12:00:00 host tesmiro-assistant[4242]: level=INFO msg=\"tools registered\"\n",
       "journal warning on stderr\n",
       {"journalctl --user -u " + kUnitName + " -n 50"}},
      {{"uninstall"},
       0,
       "Uninstalling tunnel daemon...\n✅ Daemon uninstalled successfully!\n",
       "",
       {"systemctl --user stop " + kUnitName, "systemctl --user disable " + kUnitName,
        "systemctl --user daemon-reload"}},
  };
  for (const Step& s : steps) {
    std::vector<std::string> args = {"tunnel", "daemon"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Outcome r = run(Systemd::present, args);
    EXPECT_EQ(r.status, s.status);
    // An empty expected stdout means stdout is not compared; the quiet install step relies on
    // this.
    if (!s.out.empty()) {
      EXPECT_EQ(r.out, s.out);
    }
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(calls(), s.calls);
  }
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(DaemonCommands, FailuresAreReported) {
  REQUIRE_NAMESPACES();
  // The install's calls are cleared so the assertions below see only the failing commands.
  ASSERT_EQ(run(Systemd::present, {"tunnel", "daemon", "install"}).status, 0);
  calls();
  failVerb("start");
  failVerb("show");
  failVerb("journalctl");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // journalctl's own stderr is passed through before the program's error line, and its exit status
  // 3 is reported as-is.
  const Case cases[] = {
      {{"start"},
       "❌ failed to start daemon: failed to start service: systemctl --user start " + kUnitName +
           " failed: exit status 1 (output: Failed to start unit: Access denied)\n"},
      {{"logs", "-n", "5"}, "No journal files were found.\n❌ exit status 3\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"tunnel", "daemon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(Systemd::present, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // When show fails, status still exits 0 and reports an unknown state, followed by the
  // not-running text.
  Outcome status = run(Systemd::present, {"tunnel", "daemon", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Status:   Installed but status unknown\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("The tunnel daemon is installed but not running.\n"), std::string::npos);

  // Stop and disable failing does not keep the unit.
  failVerb("stop");
  // Uninstall removes the unit and exits 0 even though both stop and disable fail.
  failVerb("disable");
  Outcome un = run(Systemd::present, {"tunnel", "daemon", "uninstall"});
  EXPECT_EQ(un.status, 0) << un.err;
  EXPECT_FALSE(fs::exists(unit()));
}

// Ctrl+C ends journalctl with the command, following or not: it runs in a
// process group of its own, so it would not see the interrupt itself.
TEST_F(DaemonCommands, CtrlCEndsJournalctlWithSuccess) {
  REQUIRE_NAMESPACES();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string call;
  };
  const Case cases[] = {
      {"follow", {"-f", "--lines", "3"}, "journalctl --user -u " + kUnitName + " -n 3 -f"},
      {"long journal without follow", {"--lines", "100000"}, "journalctl --user -u " + kUnitName + " -n 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing the old pid file keeps a previous case's pid from being read if this case's
    // journalctl never records one.
    fs::remove(fake_ / "follower.pid", ec);
    // Without -f, the slow marker is what makes the fake journalctl keep running and send the
    // interrupt.
    if (c.args[0] != "-f") writeFile(fake_ / "slow", "");
    std::vector<std::string> args = {"tunnel", "daemon", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(Systemd::present, args);
    fs::remove(fake_ / "slow", ec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Dec 15 12:00:00 host tesmiro-assistant[4242]: level=INFO msg=\"tools registered\"\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{c.call}));
    // journalctl was killed, not left behind writing to the terminal.
    std::string pid = readFile(fake_ / "follower.pid");
    ASSERT_FALSE(pid.empty());
    // kill with signal 0 only tests whether the pid can be signalled; failure means the sleeping
    // journalctl no longer exists.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  }
}

// With both DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR unset, the bus falls back to
// /run/user/<uid>/bus. An empty DBUS_SESSION_BUS_ADDRESS counts as unset, so
// XDG_RUNTIME_DIR=/tmp/rt gives unix:path=/tmp/rt/bus.
TEST_F(DaemonCommands, BusAddressFallbacks) {
  REQUIRE_NAMESPACES();
  Outcome r = run(Systemd::present, {"tunnel", "daemon", "restart"},
                  {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  // This restart fails before any systemctl call, so the env log starts with the install's calls.
  ASSERT_EQ(r.status, 1);  // not installed: no systemctl yet
  ASSERT_EQ(run(Systemd::present, {"tunnel", "daemon", "install", "--start-on-login=false"},
                {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}})
                .status,
            0);
  ASSERT_EQ(run(Systemd::present, {"tunnel", "daemon", "restart"},
                {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", "/tmp/rt"}})
                .status,
            0);
  // As root, or as root of a user namespace, the user id is 0.
  EXPECT_EQ(readFile(fake_ / "env"),
            "call: --user daemon-reload\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus\n"
            "call: " +
                kShow.substr(strlen("systemctl ")) +
                "\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus\n"
                "call: --user restart " +
                kUnitName + "\nDBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/rt/bus\n");
}

TEST_F(DaemonCommands, WithoutSystemdEverySubcommandCreatesNothing) {
  // Without namespaces this machine itself must lack systemd.
  bool isolated = support::mountNamespacesWork();
  // Without mount namespaces the tool runs directly on the host, which is only meaningful when the
  // host has no systemd.
  if (!isolated && fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here and no namespace hides it";
  const std::vector<std::vector<std::string>> commands = {
      {"install"},   {"install", "--all", "--terminal"}, {"uninstall"}, {"start"}, {"stop"}, {"restart"}, {"status"},
      {"logs", "-f"}};
  for (const auto& c : commands) {
    std::vector<std::string> args = {"tunnel", "daemon"};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Outcome r;
    if (isolated) {
      r = run(Systemd::absent, args);
    } else {
      base::ProcessSpec spec;
      spec.argv = {TA_BINARY};
      spec.argv.insert(spec.argv.end(), args.begin(), args.end());
      spec.env = base::currentEnvironment();
      base::setVariable(spec.env, "HOME", home_.string());
      base::setVariable(spec.env, "XDG_CONFIG_HOME", std::nullopt);
      base::setVariable(spec.env, "FAKE_SYSTEMD_DIR", fake_.string());
      base::setVariable(spec.env, "PATH", bin_.string() + ":/usr/bin:/bin");
      auto p = base::runProcess(spec, {}, base::Deadline::after(20s));
      r = Outcome{p.end == base::ProcessEnd::exited ? p.exitStatus : -1, p.out, p.err};
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string err = r.err;
    if (c.size() > 1 && c[2] == "--terminal") {
      const std::string notice =
          "Flag --terminal has been deprecated, tool enablement is now controlled by the "
          "config file (tunnel.tools.terminal.enabled)\n";
      // The notice must start stderr; once it is removed, the remainder must match kLongMessage
      // exactly.
      ASSERT_EQ(err.rfind(notice, 0), 0u) << err;
      err = err.substr(notice.size());
    }
    EXPECT_EQ(err, kLongMessage);
  }
  // No subcommand may create files under HOME or run any fake tool; the fake tools would have
  // created the calls log.
  EXPECT_TRUE(fs::is_empty(home_));
  EXPECT_FALSE(fs::exists(fake_ / "calls"));
}

}  // namespace
