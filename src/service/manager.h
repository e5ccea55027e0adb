#pragma once
// The tunnel as a background service of the signed-in user. Commands and the
// chat's daemon check go through `Manager`, so they do not depend on systemd.
#include "base/error.h"

#include <memory>
#include <string>

namespace service {

struct InstallOptions {
  std::string instance{};         // empty: the current instance at each start
  bool allInstances = false;      // wins over instance
  bool enableFilesystem = false;  // carried for the caller; the unit follows
  bool enableTerminal = false;    // the configuration file for its tools
  bool startOnLogin = false;
  bool verbose = false;
};

struct ServiceInfo {
  bool installed = false;
  bool running = false;
  int pid = 0;               // 0 unless a running process id was read
  std::string status{};      // for people: "Running (PID 42)", "Stopped", ...
  std::string configPath{};  // the unit file
  std::string logPath{};     // the command that shows the logs
};

// Every operation blocks on the caller's thread until the service manager's
// commands have ended. Errors are the values below or wrapped failures.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Status install(const InstallOptions& options) = 0;
  virtual bool isSupported() const = 0;
  virtual std::string logPath() const = 0;
  virtual std::string platformName() const = 0;
  virtual base::Status restart() = 0;
  virtual base::Status start() = 0;
  // Never fails: an unknown state is reported in ServiceInfo::status.
  virtual base::Result<ServiceInfo> status() = 0;
  virtual base::Status stop() = 0;
  virtual base::Status uninstall() = 0;
};

// Expected conditions. Compare with `is`, never by message prefix: a wrapped
// error is not the condition itself.
extern const base::Error ErrSystemdNotAvailable;
extern const base::Error ErrNotInstalled;
extern const base::Error ErrAlreadyInstalled;
extern const base::Error ErrNotRunning;
extern const base::Error ErrAlreadyRunning;
bool is(const base::Error& err, const base::Error& condition);

// The manager for this machine: systemd's user manager. Errors:
// ErrSystemdNotAvailable, "failed to get home directory: %w".
base::Result<std::unique_ptr<Manager>> newManager();

}  // namespace service
