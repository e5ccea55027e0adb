/*
 * Implements the "tunnel daemon" subcommands. Each action creates a platform service manager,
 * calls one operation on it and turns known outcomes into console messages. Repeats that change
 * nothing (already installed, not installed on uninstall, already running, not running) print a
 * warning and succeed. Start, stop or restart of an uninstalled daemon fails as invalid input, and
 * any other error is wrapped with a message naming the operation. The logs action runs journalctl
 * as a child tied to Ctrl+C through runCommandWithInterrupt, and newDaemonCommand builds the
 * command tree with each action and its flags.
 */
#include "cli/daemon_command.h"

#include "base/process.h"
#include "cli/console.h"
#include "cli/signals.h"
#include "service/manager.h"
#include "service/systemd_manager.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <optional>

namespace cli {
namespace {

// Plain line with no prefix, flushed at once so it stays in order with the warning and error lines
// on standard error.
void say(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

base::Status runInstall(cmdline::Invocation& inv) {
  auto manager = service::newManager();
  // A manager that cannot be created ends the command with that error unchanged, before anything
  // is printed.
  if (!manager) return std::unexpected(manager.error());
  service::Manager& m = **manager;
  say(fmt::format("Installing tunnel daemon using {}...", m.platformName()));
  // Flag values come from the declarations in newDaemonCommand, where filesystem and
  // start-on-login default to true.
  service::InstallOptions options{
      .instance = inv.getString("instance"),
      .allInstances = inv.getBool("all"),
      .enableFilesystem = inv.getBool("filesystem"),
      .enableTerminal = inv.getBool("terminal"),
      .startOnLogin = inv.getBool("start-on-login"),
      .verbose = inv.getBool("verbose"),
  };
  if (auto st = m.install(options); !st) {
    // Returning success keeps a repeated install from failing, but the new options are not
    // applied; the warning tells the user to uninstall first.
    if (service::is(st.error(), service::ErrAlreadyInstalled)) {
      console::warning("Daemon is already installed. Use 'daemon uninstall' first to reinstall with new options.");
      return {};
    }
    return base::wrapped(st.error(), "failed to install daemon");
  }
  // Status is read only for the configuration path; if it fails, that line shows an empty path
  // instead of failing an install that has already succeeded.
  auto info = m.status();
  console::success("Daemon installed successfully!");
  say("");
  say(fmt::format("Configuration: {}", info ? info->configPath : ""));
  say(fmt::format("Log file: {}", m.logPath()));
  say("");
  // Uses the value actually passed to install, so the message matches what was configured.
  if (options.startOnLogin) say("The tunnel will start automatically on login.");
  say("Use 'tesmiro-assistant tunnel daemon start' to start the tunnel now.");
  say("Use 'tesmiro-assistant tunnel daemon status' to check the status.");
  return {};
}

base::Status runUninstall(cmdline::Invocation&) {
  auto manager = service::newManager();
  if (!manager) return std::unexpected(manager.error());
  say("Uninstalling tunnel daemon...");
  if (auto st = (*manager)->uninstall(); !st) {
    if (service::is(st.error(), service::ErrNotInstalled)) {
      console::warning("Daemon is not installed.");
      return {};
    }
    return base::wrapped(st.error(), "failed to uninstall daemon");
  }
  console::success("Daemon uninstalled successfully!");
  return {};
}

// Shared by start and restart; stop reports a shorter message for the same case.
constexpr std::string_view kNotInstalledRunInstall =
    "daemon is not installed; run 'tesmiro-assistant tunnel daemon install' first";

base::Status runStart(cmdline::Invocation&) {
  auto manager = service::newManager();
  if (!manager) return std::unexpected(manager.error());
  say("Starting tunnel daemon...");
  if (auto st = (*manager)->start(); !st) {
    // Starting before installing is reported as invalid input, pointing at the install command,
    // rather than as a wrapped service error.
    if (service::is(st.error(), service::ErrNotInstalled))
      return base::fail(base::Errc::invalidInput, std::string(kNotInstalledRunInstall));
    if (service::is(st.error(), service::ErrAlreadyRunning)) {
      console::warning("Daemon is already running.");
      return {};
    }
    return base::wrapped(st.error(), "failed to start daemon");
  }
  console::success("Daemon started successfully!");
  say("Use 'tesmiro-assistant tunnel daemon status' to check the status.");
  say("Use 'tesmiro-assistant tunnel daemon logs' to view logs.");
  return {};
}

base::Status runStop(cmdline::Invocation&) {
  auto manager = service::newManager();
  if (!manager) return std::unexpected(manager.error());
  say("Stopping tunnel daemon...");
  if (auto st = (*manager)->stop(); !st) {
    if (service::is(st.error(), service::ErrNotInstalled))
      return base::fail(base::Errc::invalidInput, "daemon is not installed");
    if (service::is(st.error(), service::ErrNotRunning)) {
      console::warning("Daemon is not running.");
      return {};
    }
    return base::wrapped(st.error(), "failed to stop daemon");
  }
  console::success("Daemon stopped successfully!");
  return {};
}

base::Status runRestart(cmdline::Invocation&) {
  auto manager = service::newManager();
  if (!manager) return std::unexpected(manager.error());
  say("Restarting tunnel daemon...");
  // Only ErrNotInstalled is singled out here; every other restart error is wrapped, with no
  // warning-only case.
  if (auto st = (*manager)->restart(); !st) {
    if (service::is(st.error(), service::ErrNotInstalled))
      return base::fail(base::Errc::invalidInput, std::string(kNotInstalledRunInstall));
    return base::wrapped(st.error(), "failed to restart daemon");
  }
  console::success("Daemon restarted successfully!");
  return {};
}

base::Status runStatus(cmdline::Invocation&) {
  auto manager = service::newManager();
  if (!manager) return std::unexpected(manager.error());
  service::Manager& m = **manager;
  auto info = m.status();
  // Unlike in runInstall, a failed status read is an error here, since status is all this command
  // shows.
  if (!info) return base::wrapped(info.error(), "failed to get daemon status");
  say(fmt::format("Platform: {}", m.platformName()));
  say(fmt::format("Status:   {}", info->status));
  say(fmt::format("Config:   {}", info->configPath));
  say(fmt::format("Logs:     {}", info->logPath));
  say("");
  // Running is tested before installed, so a running daemon prints only the running line and no
  // hint.
  if (info->running) {
    say("The tunnel daemon is running.");
  } else if (info->installed) {
    say("The tunnel daemon is installed but not running.");
    say("Use 'tesmiro-assistant tunnel daemon start' to start it.");
  } else {
    say("The tunnel daemon is not installed.");
    say("Use 'tesmiro-assistant tunnel daemon install' to install it.");
  }
  return {};
}

// How a command that cannot be started is reported: "failed to start command: %w"
// (wrapped), or as any other failure of the command (plain).
enum class StartFailure { wrapped, plain };

// Runs the command with its output on ours until it ends or the user presses
// Ctrl+C (or the process gets SIGTERM); a signal ends the command at once and
// counts as success.
base::Status runCommandWithInterrupt(base::ProcessSpec spec, StartFailure startFailure = StartFailure::wrapped) {
  // The stop source is shared with the signal callback, which asks runProcess to end the child.
  std::stop_source stop;
  // Atomic because the signal callback writes it and this function reads it after the child has
  // ended.
  std::atomic<bool> interrupted{false};
  auto signals = StopOnSignal::create([&] {
    interrupted = true;
    stop.request_stop();
  });
  // If signal handling cannot be set up, the command is not run at all.
  if (!signals) return base::wrapped(signals.error(), "failed to start command");
  spec.termGrace = std::chrono::milliseconds(0);  // interrupted: kill it outright
  // Kept for error messages; an empty argv gives an empty program name.
  std::string program = spec.argv.empty() ? std::string() : spec.argv[0];
  const base::ProcessResult ran = base::runProcess(spec, stop.get_token(), base::Deadline::none());
  signals->reset();  // no callback after this point
  // An interrupt takes precedence over how the child ended: a child killed at our request counts
  // as success.
  if (interrupted) return {};
  // With --follow, a missing journalctl gives "failed to start command: journalctl: <error>"; in
  // plain mode the start failure goes through service::runFailure like any other unsuccessful end.
  if (ran.end == base::ProcessEnd::startFailed && startFailure == StartFailure::wrapped)
    return base::fail(base::Errc::io, fmt::format("failed to start command: {}: {}", program, ran.error));
  // When service::runFailure yields no error, the run counts as success.
  if (auto failure = service::runFailure(ran, program)) return std::unexpected(*failure);
  return {};
}

base::Status runLogs(cmdline::Invocation& inv) {
  auto manager = service::newManager();
  if (!manager) return std::unexpected(manager.error());
  const bool follow = inv.getBool("follow");
  base::ProcessSpec spec;
  spec.argv = {
      "journalctl", "--user", "-u", std::string(service::kServiceName), "-n", std::to_string(inv.getInt("lines"))};
  if (follow) spec.argv.push_back("-f");
  // Starts from our own environment so journalctl runs with the user's variables, plus the pager
  // override below.
  spec.env = base::currentEnvironment();
  // The child runs in a process group of its own, where a pager could not
  // read the terminal: the lines go straight to our output instead.
  base::setVariable(spec.env, "SYSTEMD_PAGER", "cat");
  // Inherited streams write journalctl's output directly to ours, with nothing captured.
  spec.stdoutTo = base::Output::inherit;
  spec.stderrTo = base::Output::inherit;
  // With or without --follow, Ctrl+C ends journalctl too: in its own process group it
  // would not see the interrupt and would go on writing to the terminal.
  return runCommandWithInterrupt(std::move(spec), follow ? StartFailure::wrapped : StartFailure::plain);
}

}  // namespace

std::unique_ptr<cmdline::Command> newDaemonCommand() {
  auto daemon = std::make_unique<cmdline::Command>("daemon", "Manage the Assistant Tunnel as a background service");
  daemon->setLong(
      "Manage the Assistant Tunnel as a background service/daemon.\n\n"
      "On macOS, this uses launchd to run the tunnel as a user agent.\n"
      "On Linux, this uses systemd to run the tunnel as a user service.\n\n"
      "The daemon will automatically restart if it crashes, and can be configured\n"
      "to start automatically when you log in.");

  auto install =
      std::make_unique<cmdline::Command>("install", "Install the tunnel as a background service", cmdline::Args::any());
  install->setLong(
      "Install the Assistant Tunnel as a background service.\n\n"
      "This creates the necessary service configuration files and registers\n"
      "the tunnel to run in the background. On macOS, this creates a launchd\n"
      "plist file in ~/Library/LaunchAgents/.\n\n"
      "By default, the service will:\n"
      "- Connect to the current instance (or use --instance or --all)\n"
      "- Enable tools based on the config file (tunnel.tools.filesystem.enabled and tunnel.tools.terminal.enabled)\n"
      "- Start automatically on login\n"
      "- Restart automatically if it crashes\n\n"
      "Tool enablement is controlled by the config file. Set tunnel.tools.filesystem.enabled\n"
      "and tunnel.tools.terminal.enabled to true/false in your config file.");
  install->addFlag(
      cmdline::Flag{.name = "instance", .shorthand = 'i', .help = "Specific instance to connect (default: current)"});
  install->addFlag(cmdline::Flag{.name = "all",
                                 .shorthand = 'a',
                                 .type = cmdline::FlagType::boolean,
                                 .help = "Connect all authenticated instances"});
  // Deprecated but still read by runInstall into enableFilesystem, defaulting to true.
  install->addFlag(cmdline::Flag{.name = "filesystem",
                                 .type = cmdline::FlagType::boolean,
                                 .help = "(Deprecated: use config file) Enable filesystem tool",
                                 .defaultValue = "true",
                                 .deprecated = "tool enablement is now controlled by the config file "
                                               "(tunnel.tools.filesystem.enabled)"});
  install->addFlag(cmdline::Flag{.name = "terminal",
                                 .type = cmdline::FlagType::boolean,
                                 .help = "(Deprecated: use config file) Enable terminal tool",
                                 .deprecated = "tool enablement is now controlled by the config file "
                                               "(tunnel.tools.terminal.enabled)"});
  // Defaults to true, so opting out of start on login needs an explicit false.
  install->addFlag(cmdline::Flag{.name = "start-on-login",
                                 .type = cmdline::FlagType::boolean,
                                 .help = "Auto-start on user login",
                                 .defaultValue = "true"});
  install->addFlag(cmdline::Flag{.name = "verbose",
                                 .shorthand = 'v',
                                 .type = cmdline::FlagType::boolean,
                                 .help = "Enable verbose logging in the daemon"});
  install->setAction(runInstall);
  daemon->addCommand(std::move(install));

  auto uninstall =
      std::make_unique<cmdline::Command>("uninstall", "Uninstall the tunnel background service", cmdline::Args::any());
  uninstall->setLong(
      "Uninstall the Assistant Tunnel background service.\n\n"
      "This stops the service if running and removes the service configuration files.");
  uninstall->setAction(runUninstall);
  daemon->addCommand(std::move(uninstall));

  auto start = std::make_unique<cmdline::Command>("start", "Start the tunnel background service", cmdline::Args::any());
  start->setLong(
      "Start the Assistant Tunnel background service.\n\n"
      "The service must be installed first using 'daemon install'.");
  start->setAction(runStart);
  daemon->addCommand(std::move(start));

  auto stop = std::make_unique<cmdline::Command>("stop", "Stop the tunnel background service", cmdline::Args::any());
  stop->setAction(runStop);
  daemon->addCommand(std::move(stop));

  auto restart =
      std::make_unique<cmdline::Command>("restart", "Restart the tunnel background service", cmdline::Args::any());
  restart->setAction(runRestart);
  daemon->addCommand(std::move(restart));

  auto status = std::make_unique<cmdline::Command>("status", "Show the status of the tunnel background service",
                                                   cmdline::Args::any());
  status->setAction(runStatus);
  daemon->addCommand(std::move(status));

  auto logs =
      std::make_unique<cmdline::Command>("logs", "Show logs from the tunnel background service", cmdline::Args::any());
  logs->setLong(
      "Show logs from the Assistant Tunnel background service.\n\n"
      "By default, shows the last 50 lines. Use --follow to stream new logs.");
  logs->addFlag(cmdline::Flag{.name = "follow",
                              .shorthand = 'f',
                              .type = cmdline::FlagType::boolean,
                              .help = "Follow log output (like tail -f)"});
  // The default of 50 matches the number given in the long help above.
  logs->addFlag(cmdline::Flag{.name = "lines",
                              .shorthand = 'n',
                              .type = cmdline::FlagType::integer,
                              .help = "Number of lines to show",
                              .defaultValue = "50"});
  logs->setAction(runLogs);
  daemon->addCommand(std::move(logs));
  // The caller takes ownership of the daemon command and its seven subcommands.
  return daemon;
}

}  // namespace cli
