#include "service/systemd_manager.h"

#include "base/process.h"
#include "base/text.h"
#include "service/unit_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {
namespace fs = std::filesystem;

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

base::Error ioError(int err) { return base::Error{base::Errc::io, base::errnoText(err)}; }

// Creates the missing directories of `dir` with mode 0755, parents first.
base::Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeDirs(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(base::Errc::io, fmt::format("mkdir {}: {}", dir.string(), base::errnoText(errno)));
  ::chmod(dir.c_str(), 0755);  // whatever the umask
  return {};
}

// Writes the whole file with mode 0644; a file left half written is removed.
base::Status writeUnitFile(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::fail(base::Errc::io, fmt::format("open {}: {}", path.string(), base::errnoText(errno)));
  int err = 0;
  if (::fchmod(fd, 0644) != 0) err = errno;
  std::size_t done = 0;
  while (err == 0 && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return base::fail(base::Errc::io, fmt::format("write {}: {}", path.string(), base::errnoText(err)));
  }
  return {};
}

}  // namespace

std::optional<base::Error> runFailure(const base::ProcessResult& r, std::string_view program) {
  switch (r.end) {
    case base::ProcessEnd::exited:
      if (r.exitStatus == 0) return std::nullopt;
      return base::Error{base::Errc::io, fmt::format("exit status {}", r.exitStatus)};
    case base::ProcessEnd::signaled: return base::Error{base::Errc::io, "ended by a signal"};
    case base::ProcessEnd::timedOut: return base::Error{base::Errc::timedOut, fmt::format("{}: timed out", program)};
    case base::ProcessEnd::cancelled: return base::Error{base::Errc::cancelled, fmt::format("{}: cancelled", program)};
    case base::ProcessEnd::startFailed: break;
  }
  return base::Error{base::Errc::io, fmt::format("{}: {}", program, r.error)};
}

CommandOutput runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.stderrTo = base::Output::merge;
  base::ProcessResult r = base::runProcess(spec, std::stop_token(), base::Deadline::none());
  return CommandOutput{std::move(r.out), runFailure(r, argv.empty() ? std::string_view() : argv[0])};
}

std::string sessionBusAddress() {
  if (std::string addr = envValue("DBUS_SESSION_BUS_ADDRESS"); !addr.empty()) return addr;
  if (std::string runtime = envValue("XDG_RUNTIME_DIR"); !runtime.empty())
    return fmt::format("unix:path={}/bus", runtime);
  return fmt::format("unix:path=/run/user/{}/bus", ::getuid());
}

std::vector<std::string> systemctlEnvironment() {
  std::vector<std::string> env = base::currentEnvironment();
  std::string addr = sessionBusAddress();
  base::setVariable(env, "DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + addr);
  return env;
}

base::Result<std::string> findBinaryPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) {
    fs::path resolved = fs::canonical(self, ec);
    return ec ? self.string() : resolved.string();
  }
  std::string found = base::findProgram("tesmiro-assistant");
  if (found.empty())
    return base::fail(base::Errc::notFound,
                      "could not find tesmiro-assistant in PATH: executable file not found in $PATH");
  fs::path resolved = fs::canonical(found, ec);
  return ec ? found : resolved.string();
}

fs::path configBaseDir(const fs::path& homeDir) {
  if (std::string xdg = envValue("XDG_CONFIG_HOME"); !xdg.empty()) return fs::path(xdg);
  return homeDir / ".config";
}

SystemdManager::SystemdManager(fs::path homeDir, fs::path configDir, CommandRunner runner)
    : homeDir_(std::move(homeDir)),
      configDir_(std::move(configDir)),
      unitPath_(configDir_ / "systemd" / "user" / (std::string(kServiceName) + ".service")),
      runner_(std::move(runner)) {}

bool SystemdManager::isSupported() const {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0 && errno == ENOENT) return false;
  return !base::findProgram("systemctl").empty();
}

std::string SystemdManager::logPath() const { return fmt::format("journalctl --user -u {}", kServiceName); }

std::string SystemdManager::platformName() const { return "Linux (systemd)"; }

bool SystemdManager::unitExists() const {
  struct stat st {};
  return ::lstat(unitPath_.c_str(), &st) == 0 || errno != ENOENT;
}

base::Status SystemdManager::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOutput r = runner_(argv, systemctlEnvironment());
  if (r.failure)
    return base::fail(r.failure->code, fmt::format("systemctl --user {} failed: {} (output: {})", joinArgs(args),
                                                   r.failure->message, trimTrailingSpace(r.output)));
  return {};
}

base::Result<std::string> SystemdManager::systemctlOutput(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOutput r = runner_(argv, systemctlEnvironment());
  if (r.failure)
    return base::fail(r.failure->code,
                      fmt::format("systemctl --user {} failed: {}", joinArgs(args), r.failure->message));
  return std::move(r.output);
}

base::Status SystemdManager::install(const InstallOptions& options) {
  if (unitExists()) return std::unexpected(ErrAlreadyInstalled);
  auto binary = findBinaryPath();
  if (!binary) return base::wrapped(binary.error(), "failed to find tesmiro-assistant binary");
  // The text is made before anything is created, so a value the unit cannot
  // hold leaves no trace.
  auto text = renderUnit(UnitValues{*binary, homeDir_.string(), configDir_.string(), options});
  if (!text) return base::wrapped(text.error(), "failed to generate service file");
  if (auto st = makeDirs(unitPath_.parent_path()); !st)
    return base::wrapped(st.error(), "failed to create systemd user directory");
  if (auto st = writeUnitFile(unitPath_, *text); !st) return base::wrapped(st.error(), "failed to write service file");
  if (auto st = systemctl({"daemon-reload"}); !st) {
    ::unlink(unitPath_.c_str());
    return base::wrapped(st.error(), "failed to reload systemd daemon");
  }
  if (options.startOnLogin) {
    if (auto st = systemctl({"enable", std::string(kServiceName)}); !st) {
      ::unlink(unitPath_.c_str());
      return base::wrapped(st.error(), "failed to enable service");
    }
  }
  return {};
}

base::Status SystemdManager::uninstall() {
  if (!unitExists()) return std::unexpected(ErrNotInstalled);
  (void)systemctl({"stop", std::string(kServiceName)});
  (void)systemctl({"disable", std::string(kServiceName)});
  if (::unlink(unitPath_.c_str()) != 0 && errno != ENOENT)
    return base::wrapped(ioError(errno), "failed to remove service file");
  if (auto st = systemctl({"daemon-reload"}); !st) return base::wrapped(st.error(), "failed to reload systemd daemon");
  return {};
}

base::Status SystemdManager::start() {
  if (!unitExists()) return std::unexpected(ErrNotInstalled);
  auto info = status();
  if (!info) return std::unexpected(info.error());
  if (info->running) return std::unexpected(ErrAlreadyRunning);
  if (auto st = systemctl({"start", std::string(kServiceName)}); !st)
    return base::wrapped(st.error(), "failed to start service");
  return {};
}

base::Status SystemdManager::stop() {
  if (!unitExists()) return std::unexpected(ErrNotInstalled);
  auto info = status();
  if (!info) return std::unexpected(info.error());
  if (!info->running) return std::unexpected(ErrNotRunning);
  if (auto st = systemctl({"stop", std::string(kServiceName)}); !st)
    return base::wrapped(st.error(), "failed to stop service");
  return {};
}

base::Status SystemdManager::restart() {
  if (!unitExists()) return std::unexpected(ErrNotInstalled);
  if (auto st = systemctl({"restart", std::string(kServiceName)}); !st)
    return base::wrapped(st.error(), "failed to restart service");
  return {};
}

base::Result<ServiceInfo> SystemdManager::status() {
  ServiceInfo info;
  info.configPath = unitPath_.string();
  info.logPath = logPath();
  if (!unitExists()) {
    info.status = "Not installed";
    return info;
  }
  info.installed = true;
  auto out = systemctlOutput(
      {"show", std::string(kServiceName), "--property=ActiveState", "--property=MainPID", "--property=SubState"});
  if (!out) {
    info.status = "Installed but status unknown";
    return info;
  }
  applyShowOutput(*out, info);
  return info;
}

}  // namespace service
