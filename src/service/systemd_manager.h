#pragma once
// The tunnel as a systemd user service: one unit file in the user's systemd
// directory and `systemctl --user` for everything else.
#include "base/process.h"
#include "service/manager.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace service {

inline constexpr std::string_view kServiceName = "tesmiro-assistant-tunnel";

// What one run of a command gave: its standard output and error together and,
// when it did not succeed, why ("exit status 1", "no such file or directory").
struct CommandOutput {
  std::string output;
  std::optional<base::Error> failure;
};
// Runs argv (argv[0] looked up in PATH) with exactly `env`, waiting for it.
using CommandRunner =
    std::function<CommandOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env)>;
// Why a finished run did not succeed, as the commands report it: "exit status
// 1", "ended by signal 9", "journalctl: no such file or directory"; nothing
// for exit status 0.
std::optional<base::Error> runFailure(const base::ProcessResult& result, std::string_view program);
// The runner used outside tests: a child process, output collected.
CommandOutput runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env);

class SystemdManager final : public Manager {
 public:
  SystemdManager(std::filesystem::path homeDir, std::filesystem::path configDir, CommandRunner runner = runCommand);

  base::Status install(const InstallOptions& options) override;
  bool isSupported() const override;
  std::string logPath() const override;
  std::string platformName() const override;
  base::Status restart() override;
  base::Status start() override;
  base::Result<ServiceInfo> status() override;
  base::Status stop() override;
  base::Status uninstall() override;

  const std::filesystem::path& unitPath() const { return unitPath_; }

 private:
  base::Status systemctl(const std::vector<std::string>& args);
  base::Result<std::string> systemctlOutput(const std::vector<std::string>& args);
  bool unitExists() const;

  std::filesystem::path homeDir_, configDir_, unitPath_;
  CommandRunner runner_;
};

// The session bus address handed to systemctl: $DBUS_SESSION_BUS_ADDRESS,
// else "unix:path=$XDG_RUNTIME_DIR/bus", else "unix:path=/run/user/<uid>/bus".
std::string sessionBusAddress();
// This process's environment with DBUS_SESSION_BUS_ADDRESS replaced by
// sessionBusAddress() (one entry, the last).
std::vector<std::string> systemctlEnvironment();

// The running program's absolute path with symbolic links resolved; when it
// cannot be read, "tesmiro-assistant" looked up in PATH. Error: "could not
// find tesmiro-assistant in PATH: %w".
base::Result<std::string> findBinaryPath();

// The user's configuration base directory: $XDG_CONFIG_HOME when set and not
// empty, else <home>/.config.
std::filesystem::path configBaseDir(const std::filesystem::path& homeDir);

}  // namespace service
