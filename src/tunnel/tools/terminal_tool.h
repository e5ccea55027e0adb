#pragma once
// The "terminal" tool: runs shell command lines that pass the command checks,
// under the user's shell, with a time limit, a chosen working directory and a
// reduced environment from which secrets are filtered.
#include "tunnel/tools/sandbox.h"
#include "tunnel/tools/tool.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tunnel::tools {

// A configured project: its name and its directory as stored (may begin with ~/).
struct ProjectDir {
  std::string name;
  std::string path;
};

// What the terminal tool is built from; the caller fills it from the
// configuration file (the terminal section's allowed_commands, deny_commands
// and passthrough_env, and a loader for the projects).
struct TerminalOptions {
  std::vector<std::string> allowedCommands;  // empty: every command not denied may run
  std::vector<std::string> denyCommands;     // added after the default denied patterns
  std::vector<std::string> passthroughEnv;   // added after the default passthrough names
  // Reads the projects afresh for every request that names one (and, with
  // the workspace sandbox, for every request); may be empty.
  std::function<base::Result<std::vector<ProjectDir>>()> loadProjects;
  // The kernel sandbox for commands; off: they run as they always have.
  SandboxSettings sandbox;
  // With the workspace sandbox: a directory that holds any of these (the
  // home directory, the configuration's directory) is never made writable.
  std::vector<std::string> keepReadOnly;
};

class TerminalTool final : public Tool {
 public:
  explicit TerminalTool(TerminalOptions options);

  std::vector<Action> actions() const override;
  std::string description() const override;
  // Runs "execute". Input, checking, project and directory failures are
  // errors; once the shell has started everything is reported in the result
  // {stdout, stderr, exit_code, duration_ms, command, working_dir?, error?}.
  base::Result<nlohmann::ordered_json> execute(std::string_view action, std::string_view input, std::stop_token stop,
                                               base::Deadline deadline) const override;
  std::string name() const override;

  const std::vector<std::string>& allowedCommands() const { return allowedCommands_; }
  const std::vector<std::string>& deniedCommands() const { return deniedCommands_; }
  const std::vector<std::string>& passthroughEnv() const { return passthroughEnv_; }
  const SandboxSettings& sandbox() const { return sandbox_; }
  const SandboxSupport& sandboxSupport() const { return sandboxSupport_; }

 private:
  std::vector<std::string> allowedCommands_;
  std::vector<std::string> deniedCommands_;
  std::vector<std::string> passthroughEnv_;
  std::function<base::Result<std::vector<ProjectDir>>()> loadProjects_;
  SandboxSettings sandbox_;
  SandboxSupport sandboxSupport_;  // looked at once, when the tool is built
  std::vector<std::string> keepReadOnly_;

  base::Result<std::vector<std::string>> writableDirs(const std::string& workingDir) const;
};

std::shared_ptr<TerminalTool> newTerminalTool(TerminalOptions options);

// The environment handed to commands: each passthrough name in order, once,
// as NAME=value, skipping sensitive names and unset or empty variables.
std::vector<std::string> buildCommandEnv(const std::vector<std::string>& passthrough);

// The time limit for a requested number of seconds: 30 s for zero or less,
// at most 300 s.
std::chrono::seconds terminalTimeout(long long requestedSeconds);

// The shell that runs command lines: $SHELL when it names a POSIX-family
// shell, otherwise /bin/sh (the checks read lines as POSIX shell, so a shell
// with other quoting rules could run what they did not see).
std::string commandShell();

}  // namespace tunnel::tools
