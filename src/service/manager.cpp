#include "service/manager.h"

#include "service/systemd_manager.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace service {

const base::Error ErrSystemdNotAvailable{
    base::Errc::unavailable,
    "systemd is not available on this system\n"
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
    "    exec tesmiro-assistant tunnel connect --all 2>&1"};
const base::Error ErrNotInstalled{base::Errc::notFound, "daemon service is not installed"};
const base::Error ErrAlreadyInstalled{base::Errc::invalidInput, "daemon service is already installed"};
const base::Error ErrNotRunning{base::Errc::invalidInput, "daemon service is not running"};
const base::Error ErrAlreadyRunning{base::Errc::invalidInput, "daemon service is already running"};

bool is(const base::Error& err, const base::Error& condition) {
  return err.code == condition.code && err.message == condition.message;
}

namespace {

// $HOME, else the password database.
base::Result<std::filesystem::path> homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
  return base::fail(base::Errc::notFound, "$HOME is not defined");
}

}  // namespace

base::Result<std::unique_ptr<Manager>> newManager() {
  auto home = homeDir();
  if (!home) return base::wrapped(home.error(), "failed to get home directory");
  auto manager = std::make_unique<SystemdManager>(*home, configBaseDir(*home));
  if (!manager->isSupported()) return std::unexpected(ErrSystemdNotAvailable);
  return manager;
}

}  // namespace service
