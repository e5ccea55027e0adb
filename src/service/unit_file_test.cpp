/*
 * Tests the unit text and the show parser as pure functions. It compares a plain unit byte for
 * byte, checks the ExecStart switches and unitValue's escaping in each position, and checks the
 * refusals with their messages. It also runs systemd-analyze verify on awkward paths when that
 * tool exists, and reads the service status out of sample show output.
 */
#include "service/unit_file.h"

#include "support/scoped.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

namespace service {
namespace {

namespace fs = std::filesystem;

// Values that need no quoting or escaping, so the rendered unit can be compared byte for byte.
UnitValues plainValues() {
  return UnitValues{"/usr/local/bin/tesmiro-assistant", "/home/ana", "/home/ana/.config",
                    InstallOptions{.instance = "prod", .startOnLogin = true}};
}

// Any change to the template's text must be made here too.
TEST(UnitFile, PlainValuesByteForByte) {
  auto text = renderUnit(plainValues());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Tesmiro Assistant Tunnel\n"
            "Documentation=https://tesmiro.com/docs/assistant/cli/tunnel/\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/tesmiro-assistant tunnel connect --instance prod\n"
            "\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "Environment=\"HOME=/home/ana\"\n"
            "\n"
            "# Security hardening\n"
            "NoNewPrivileges=true\n"
            "ProtectSystem=strict\n"
            "ProtectHome=read-only\n"
            "ReadWritePaths=/home/ana/.config/tesmiro-assistant\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(UnitFile, ExecStartFollowsTheOptions) {
  struct Case {
    const char* name;
    InstallOptions options;
    const char* want;
  };
  // Filesystem and terminal switches change nothing in ExecStart.
  const Case cases[] = {
      {"current instance at each start", {}, "/p/ta tunnel connect"},
      {"current instance, verbose", {.verbose = true}, "/p/ta tunnel connect --verbose"},
      {"all wins over an instance", {.instance = "prod", .allInstances = true}, "/p/ta tunnel connect --all"},
      {"instance and verbose",
       {.instance = "dev_2.eu-1", .verbose = true},
       "/p/ta tunnel connect --instance dev_2.eu-1 --verbose"},
      {"tool switches do not reach the unit",
       {.enableFilesystem = true, .enableTerminal = true},
       "/p/ta tunnel connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = renderUnit(UnitValues{"/p/ta", "/h", "/h/.config", c.options});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find(std::string("\nExecStart=") + c.want + "\n"), std::string::npos) << *text;
  }
}

TEST(UnitFile, ValuesAreWrittenAsSystemdReadsThem) {
  struct Case {
    const char* name;
    const char* value;
    UnitWord kind;
    const char* want;
  };
  // Each case gives the value as systemd should read it back, alongside the written form that
  // unitValue must produce.
  const Case cases[] = {
      {"plain path", "/home/ana/.config/tesmiro-assistant", UnitWord::word, "/home/ana/.config/tesmiro-assistant"},
      {"non-ASCII stays", "/home/zoë", UnitWord::word, "/home/zoë"},
      {"blank quotes the word", "/home/ana smith", UnitWord::word, "\"/home/ana smith\""},
      {"quotes and backslashes escaped", "a\"b\\c'd", UnitWord::argument, "\"a\\\"b\\\\c'd\""},
      {"percent doubled", "/srv/100%", UnitWord::word, "/srv/100%%"},
      {"dollar doubled in an argument", "a$HOME", UnitWord::argument, "a$$HOME"},
      {"dollar kept in the program", "/opt/a$b/ta", UnitWord::program, "/opt/a$b/ta"},
      {"semicolon quoted", "a;b", UnitWord::argument, "\"a;b\""},
      {"inside quotes: only escapes", "/home/a \"b\" %", UnitWord::quoted, "/home/a \\\"b\\\" %%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unitValue("value", c.value, c.kind);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Each refusal names the value and quotes it escaped; the configuration directory is checked after
// joining, so its message shows the joined path.
TEST(UnitFile, RefusesWhatTheUnitCannotHold) {
  struct Case {
    const char* name;
    UnitValues values;
    const char* want;
  };
  const Case cases[] = {
      {"line feed in an instance name",
       {"/p/ta", "/h", "/h/.config", {.instance = "prod\nExecStartPre=/bin/sh"}},
       "instance name \"prod\\nExecStartPre=/bin/sh\" contains a control character"},
      {"tab in the home directory",
       {"/p/ta", "/h\tx", "/h/.config", {}},
       "home directory \"/h\\tx\" contains a control character"},
      {"escape in the configuration directory",
       {"/p/ta", "/h", "/h/\x1b[31m", {}},
       "configuration directory \"/h/\\x1b[31m/tesmiro-assistant\" contains a control character"},
      {"quote in the program path",
       {"/opt/it's/ta", "/h", "/h/.config", {}},
       "program path \"/opt/it's/ta\" contains a quote or backslash, which systemd does not accept in a program "
       "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = renderUnit(c.values);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// systemd's own reading of the unit: the program must be found under the
// awkward directory name, and no "%" may be taken as a specifier.
TEST(UnitFile, SystemdAcceptsTheUnit) {
  // Skipped where the tool is absent, since the check needs systemd's own parser.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze not installed";
  support::TempDir tmp("ta-unit");
  // A blank, "%", "$" and ";" in the program's directory exercise quoting and specifier escaping
  // in ExecStart.
  fs::path dir = tmp.path() / "my tools %a $x;1";
  fs::create_directories(dir);
  fs::path program = dir / "tesmiro-assistant";
  // A real executable, so verify can find the program at the quoted path.
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    const char* name;
    InstallOptions options;
  };
  const Case cases[] = {
      {"current instance", {.startOnLogin = true}},
      {"odd instance name", {.instance = "team a \"x\" 100% $HOME;", .verbose = true}},
      {"all", {.allInstances = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home and configuration directories hold a blank and "%h", which would be taken as a
    // specifier unless doubled.
    auto text = renderUnit(UnitValues{program.string(), (tmp.path() / "home of ana").string(),
                                      (tmp.path() / "cfg %h").string(), c.options});
    ASSERT_TRUE(text) << text.error().message;
    fs::path unit = tmp.path() / "tesmiro-assistant-tunnel.service";
    std::ofstream(unit, std::ios::trunc) << *text;
    fs::path log = tmp.path() / "verify.log";
    // The paths are wrapped in single quotes for the shell; the unit and log paths have no single
    // quote in them.
    std::string cmd = "systemd-analyze verify '" + unit.string() + "' >'" + log.string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << output << "\n" << *text;
    // Any output naming the unit file fails the case, so warnings count as well as a nonzero exit
    // status.
    EXPECT_EQ(output.find(unit.string()), std::string::npos) << output;
  }
}

TEST(UnitFile, ShowOutputGivesTheStatus) {
  struct Case {
    const char* name;
    const char* output;
    bool running;
    int pid;
    const char* status;
  };
  // "leading digits only" shows spaces and a carriage return trimmed and the pid cut at the first
  // non-digit; "pid too large" exceeds the int limit.
  const Case cases[] = {
      {"running with a pid", "ActiveState=active\nMainPID=4242\nSubState=running\n", true, 4242, "Running (PID 4242)"},
      {"running, pid 0", "ActiveState=active\nMainPID=0\nSubState=running\n", true, 0, "Running"},
      {"leading digits only", "  MainPID=17x9  \nActiveState=active\r\nSubState=running", true, 17, "Running (PID 17)"},
      {"pid not a number", "ActiveState=active\nMainPID=n/a\nSubState=running\n", true, 0, "Running"},
      {"pid too large", "ActiveState=active\nMainPID=99999999999\nSubState=running\n", true, 0, "Running"},
      {"failed", "ActiveState=failed\nMainPID=0\nSubState=failed\n", false, 0, "Failed"},
      {"inactive", "ActiveState=inactive\nMainPID=0\nSubState=dead\n", false, 0, "Stopped"},
      {"activating", "ActiveState=activating\nMainPID=0\nSubState=start\n", false, 0, "activating (start)"},
      {"active but exited", "ActiveState=active\nSubState=exited\n", false, 0, "active (exited)"},
      {"value holds an equals sign", "ActiveState=a=b\nSubState=c\n", false, 0, "a=b (c)"},
      {"line starting with = skipped", "=active\nActiveState=inactive\n", false, 0, "Stopped"},
      {"nothing", "", false, 0, " ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed, configPath and logPath are preset to show that parsing leaves them as they are.
    ServiceInfo info{.installed = true, .configPath = "/u", .logPath = "journalctl"};
    applyShowOutput(c.output, info);
    EXPECT_EQ(info.running, c.running);
    EXPECT_EQ(info.pid, c.pid);
    EXPECT_EQ(info.status, c.status);
    EXPECT_TRUE(info.installed);
    EXPECT_EQ(info.configPath, "/u");
  }
}

}  // namespace
}  // namespace service
