#include "tunnel/tools/terminal_tool.h"

#include "support/processes.h"
#include "support/scoped.h"
#include "tunnel/tools/command_check.h"
#include "tunnel/tools/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace tunnel::tools {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Saves the variables a test changes and a scratch directory, restoring and
// removing them afterwards.
class TerminalToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.keep({"HOME", "LANG", "GITHUB_TOKEN", "MY_API_KEY", "H8_EXTRA", "H8_UNLISTED", "H8_A", "H8_B", "H8_SECRET"});
    env_.set("SHELL", "/bin/sh");
  }

  static base::Result<ordered_json> run(const TerminalTool& tool, const ordered_json& input) {
    return tool.execute("execute", input.dump(), {}, {});
  }
  static ordered_json runOk(const TerminalTool& tool, const ordered_json& input) {
    auto r = run(tool, input);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : ordered_json();
  }
  static std::string runError(const TerminalTool& tool, const ordered_json& input) {
    auto r = run(tool, input);
    EXPECT_FALSE(r.has_value()) << input.dump();
    return r ? "" : r.error().message;
  }

  support::ScopedEnv env_;
  support::TempDir tmp_{"ta-terminal"};
  std::string dir_ = tmp_.path().string();
  TerminalTool tool_{TerminalOptions{}};
};

TEST_F(TerminalToolTest, DescribesItsOneAction) {
  EXPECT_EQ(tool_.name(), "terminal");
  EXPECT_EQ(tool_.description(), "Execute shell commands on the local machine");
  auto actions = tool_.actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].name, "execute");
  EXPECT_EQ(actions[0].description, "Execute a shell command");
  ASSERT_TRUE(actions[0].annotations.has_value());
  EXPECT_EQ(actions[0].annotations->readOnlyHint, false);
  EXPECT_EQ(actions[0].annotations->destructiveHint, true);
  EXPECT_EQ(actions[0].annotations->idempotentHint, false);
  EXPECT_EQ(actions[0].annotations->openWorldHint, true);
  EXPECT_EQ(
      ordered_json::parse(actions[0].inputSchema).dump(),
      R"json({"type":"object","properties":{)json"
      R"json("command":{"type":"string","description":"The shell command to execute"},)json"
      R"json("project":{"type":"string","description":"Project name to use as the working directory (from configured projects)"},)json"
      R"json("working_directory":{"type":"string","description":"Optional working directory for the command (overrides project)"},)json"
      R"json("timeout_seconds":{"type":"integer","description":"Optional timeout in seconds (default 30, max 300)"}},)json"
      R"json("required":["command"]})json");
  EXPECT_EQ(tool_.deniedCommands().size(), 9u);
  EXPECT_EQ(tool_.passthroughEnv(), kDefaultPassthroughEnv);
}

TEST_F(TerminalToolTest, RegistersAsTerminalExecute) {
  Registry reg;
  reg.registerTool(newTerminalTool({}));
  auto tools = reg.toMCPTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "terminal_execute");
  EXPECT_EQ(tools[0].description, "Execute a shell command");
  auto r = reg.execute("terminal", "execute", R"({"command":"echo via registry"})", {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["stdout"], "via registry\n");
}

TEST_F(TerminalToolTest, RunsRequestsFromSeveralThreadsAtOnce) {
  std::vector<std::string> outs(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = tool_.execute("execute", ordered_json{{"command", "echo " + std::to_string(i)}}.dump(), {}, {});
        if (r) outs[i] = (*r)["stdout"].get<std::string>();
      });
    }
  }
  for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

TEST_F(TerminalToolTest, ResultFieldsInOrder) {
  ordered_json r = runOk(tool_, {{"command", "echo out; echo err >&2; exit 3"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stdout", "stderr", "exit_code", "duration_ms", "command"}));
  EXPECT_EQ(r["stdout"], "out\n");
  EXPECT_EQ(r["stderr"], "err\n");
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_TRUE(r["duration_ms"].is_number_integer());
  EXPECT_EQ(r["command"], "echo out; echo err >&2; exit 3");
  // The duration is the command's own, in milliseconds.
  EXPECT_GE(runOk(tool_, {{"command", "sleep 0.3"}})["duration_ms"].get<long long>(), 300);
}

TEST_F(TerminalToolTest, KilledShellGivesMinusOneWithoutError) {
  ordered_json r = runOk(tool_, {{"command", "kill -9 $$"}});
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_FALSE(r.contains("error"));
}

TEST_F(TerminalToolTest, TimeOutReturnsOutputSoFarAndLeavesNoProcess) {
  ordered_json r = runOk(tool_, {{"command", "echo before; sleep 9751 & sleep 9752"}, {"timeout_seconds", 1}});
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["error"], "command timed out");
  EXPECT_EQ(r["stdout"], "before\n");
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9751", 5s));
  EXPECT_TRUE(support::waitUntilNoProcess("sleep 9752", 5s));
}

TEST(TerminalTimeout, DefaultAndCap) {
  EXPECT_EQ(terminalTimeout(0), 30s);
  EXPECT_EQ(terminalTimeout(-5), 30s);
  EXPECT_EQ(terminalTimeout(1), 1s);
  EXPECT_EQ(terminalTimeout(300), 300s);
  EXPECT_EQ(terminalTimeout(1000), 300s);
}

TEST_F(TerminalToolTest, SensitiveVariablesNeverReachTheCommand) {
  TerminalOptions options;
  options.passthroughEnv = {"GITHUB_TOKEN", "MY_API_KEY", "H8_EXTRA", "LANG", "PATH"};
  TerminalTool tool(options);
  setenv("GITHUB_TOKEN", "ghp_secret", 1);
  setenv("MY_API_KEY", "key_secret", 1);
  setenv("H8_EXTRA", "passed", 1);
  setenv("H8_UNLISTED", "not passed", 1);

  setenv("LANG", "C.UTF-8", 1);
  std::string out = runOk(tool, {{"command", "env"}})["stdout"];
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("H8_UNLISTED"), std::string::npos) << out;
  EXPECT_NE(out.find("H8_EXTRA=passed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LANG=C.UTF-8\n"), std::string::npos) << out;

  setenv("LANG", "", 1);
  out = runOk(tool, {{"command", "env"}})["stdout"];
  EXPECT_EQ(out.find("LANG="), std::string::npos) << out;
  unsetenv("LANG");
  out = runOk(tool, {{"command", "env"}})["stdout"];
  EXPECT_EQ(out.find("LANG="), std::string::npos) << out;
}

TEST(BuildCommandEnv, OrderDuplicatesAndSensitiveNames) {
  setenv("H8_A", "1", 1);
  setenv("H8_B", "2", 1);
  setenv("H8_SECRET", "s", 1);
  EXPECT_EQ(buildCommandEnv({"H8_B", "H8_A", "H8_B", "H8_SECRET", "H8_UNSET_X"}),
            (std::vector<std::string>{"H8_B=2", "H8_A=1"}));
  unsetenv("H8_A");
  unsetenv("H8_B");
  unsetenv("H8_SECRET");
}

TEST_F(TerminalToolTest, WorkingDirectoryRules) {
  setenv("HOME", dir_.c_str(), 1);
  fs::create_directory(dir_ + "/src");
  std::ofstream(dir_ + "/file.txt") << "x";

  ordered_json r = runOk(tool_, {{"command", "pwd"}, {"working_directory", "~/src"}});
  EXPECT_EQ(r["stdout"], dir_ + "/src\n");
  EXPECT_EQ(r["working_dir"], dir_ + "/src");

  EXPECT_EQ(runError(tool_, {{"command", "pwd"}, {"working_directory", "~/file.txt"}}),
            "working directory is not a directory: ~/file.txt");
  EXPECT_EQ(runError(tool_, {{"command", "pwd"}, {"working_directory", "~/missing"}}),
            "working directory does not exist: stat " + dir_ + "/missing: no such file or directory");
}

TEST_F(TerminalToolTest, ProjectDirectories) {
  int loads = 0;
  TerminalOptions options;
  options.loadProjects = [&]() -> base::Result<std::vector<ProjectDir>> {
    ++loads;
    return std::vector<ProjectDir>{{"app", dir_ + "/./"}};
  };
  TerminalTool tool(options);

  ordered_json r = runOk(tool, {{"command", "pwd"}, {"project", "app"}});
  EXPECT_EQ(r["stdout"], dir_ + "\n");
  EXPECT_EQ(r["working_dir"], dir_);
  EXPECT_EQ(loads, 1);

  // The working directory wins and the project is not looked up.
  r = runOk(tool, {{"command", "pwd"}, {"project", "nope"}, {"working_directory", "/usr"}});
  EXPECT_EQ(r["stdout"], "/usr\n");
  EXPECT_EQ(loads, 1);

  EXPECT_EQ(runError(tool, {{"command", "pwd"}, {"project", "nope"}}), "project \"nope\" not found");
  EXPECT_EQ(runError(tool_, {{"command", "pwd"}, {"project", "app"}}), "project support is not configured");

  TerminalOptions failing;
  failing.loadProjects = []() -> base::Result<std::vector<ProjectDir>> { return base::fail(base::Errc::io, "boom"); };
  EXPECT_EQ(runError(TerminalTool(failing), {{"command", "pwd"}, {"project", "app"}}), "failed to load config: boom");
}

TEST_F(TerminalToolTest, ShellChoice) {
  struct Case {
    const char* shell;
    std::string want;
  };
  const Case cases[] = {
      {"", "/bin/sh\n"},
      {"/bin/bash", "/bin/bash\n"},
      {"/usr/bin/fish", "/bin/sh\n"},  // other quoting rules than the checks read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    setenv("SHELL", c.shell, 1);
    EXPECT_EQ(runOk(tool_, {{"command", "echo $0"}})["stdout"], c.want);
  }
}

TEST_F(TerminalToolTest, InputErrors) {
  EXPECT_EQ(tool_.execute("run", "{}", {}, {}).error().message, "unknown action: run");
  EXPECT_TRUE(tool_.execute("execute", "not json", {}, {}).error().message.starts_with("invalid input: "));
  EXPECT_EQ(runError(tool_, {{"command", 5}}), "invalid input: command must be a string, got number");
  EXPECT_EQ(runError(tool_, {{"command", "ls"}, {"timeout_seconds", 1.5}}),
            "invalid input: timeout_seconds must be an integer, got a fraction");
  EXPECT_EQ(runError(tool_, ordered_json::object()), "command is required");
  EXPECT_EQ(tool_.execute("execute", "null", {}, {}).error().message, "command is required");
  // Unknown members are ignored.
  EXPECT_EQ(runOk(tool_, {{"command", "echo hi"}, {"extra", true}})["stdout"], "hi\n");
}

TEST_F(TerminalToolTest, RefusedLinesDoNotRun) {
  std::string marker = dir_ + "/ran";
  EXPECT_EQ(runError(tool_, {{"command", "touch " + marker + " && echo mkfs"}}),
            "command is not allowed: matches denied pattern");
  TerminalOptions options;
  options.allowedCommands = {"echo"};
  EXPECT_EQ(runError(TerminalTool(options), {{"command", "echo $(touch " + marker + ")"}}),
            "command \"touch\" is not in the allowed list");
  EXPECT_FALSE(fs::exists(marker));
}

// The shell gets the very text the check read. With the white space at the
// ends left on, the vertical tab would keep the here-document open to the end
// and the shell would run something the check never saw.
TEST_F(TerminalToolTest, RunsExactlyTheCheckedText) {
  TerminalOptions options;
  options.allowedCommands = {"cat"};
  const TerminalTool tool(options);
  ordered_json r = runOk(tool, {{"command", " \tcat <<E\nhello\nE\v"}});
  EXPECT_EQ(r["stdout"], "hello\n");
  EXPECT_EQ(r["stderr"], "");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["command"], "cat <<E\nhello\nE");
  EXPECT_EQ(runError(tool, {{"command", " \v\u3000"}}), "command is required");
}

TEST_F(TerminalToolTest, OutputThatIsNotUtf8IsReplaced) {
  ordered_json r = runOk(tool_, {{"command", "printf '\\377ok'"}});
  EXPECT_EQ(r["stdout"], "\xEF\xBF\xBDok");
  EXPECT_NO_THROW((void)r.dump());
}

}  // namespace
}  // namespace tunnel::tools
