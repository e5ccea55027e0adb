/*
 * Runs the chat's own tool tunnel. The "/tunnel" handlers change the wanted tools and the running
 * and starting flags in TuiModel::tunnel, then issue a start or a stop command, and updateTunnel
 * applies the messages those commands yield. A start copies the wanted state and the current
 * startTag into a StartRequest, builds the tunnel inside the command, and returns a
 * TunnelStartedMsg. The update loop issues that message's run command only while the tag still
 * matches. The screen keeps just the cancel function and a log reference in m.effects, while
 * PreparedTunnel, held by the run command, owns the tunnel.
 */
#include "chat/tunnel_control.h"

#include "auth/credentials.h"
#include "auth/tunnel_tokens.h"
#include "base/logger.h"
#include "base/quote.h"
#include "chat/notices.h"
#include "config/config.h"
#include "tunnel/tools/standard_registry.h"
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat {

const std::string_view kDaemonWarning =
    "⚠️ Tunnel daemon is already running. The in-process tunnel may conflict with the daemon — tool "
    "registrations can overwrite each other. Consider stopping the daemon first: `tesmiro-assistant tunnel "
    "daemon stop`";

namespace {

// Lists the wanted tools in a fixed order, filesystem first: both give "filesystem, terminal",
// terminal alone gives "terminal", none gives an empty string.
std::string wantedTools(const TunnelState& t) {
  std::string out;
  if (t.filesystemEnabled) out = "filesystem";
  if (t.terminalEnabled) out += out.empty() ? "terminal" : ", terminal";
  return out;
}

// Stops the tunnel as far as the screen is concerned: the running tunnel is
// cancelled (its thread ends on its own and closes the log) and a start in
// flight will be dropped when it completes.
void stopTunnel(TuiModel& m) {
  // With no cancel set, as while a start is in flight, only the flags change; the later
  // TunnelStartedMsg is then dropped because starting is false.
  if (m.effects.cancelTunnel) m.effects.cancelTunnel();
  m.tunnel.running = false;
  m.tunnel.starting = false;
  m.effects.cancelTunnel = nullptr;
  // Drops only the screen's reference; the tunnel's log sink captured its own LogFile, so the file
  // stays open until the tunnel's thread lets go.
  m.effects.tunnelLog.reset();
}

tui::Cmd beginStart(TuiModel& m) {
  m.tunnel.starting = true;
  // Bumping the tag makes any start still in flight stale, so only this one can become the running
  // tunnel.
  ++m.tunnel.startTag;
  m.input.reset();
  return startTunnelCmd(m);
}

tui::Cmd stoppedCmd() {
  return tui::Cmd::run([] { return tui::Msg(TunnelStoppedMsg{}); });
}

}  // namespace

tui::Cmd handleTunnelStatus(TuiModel& m) {
  std::string text;
  // Only running is checked, so a start in flight still reports "not running".
  if (!m.tunnel.running) {
    text =
        "⚪ Tunnel is not running\n\nUse `/tunnel on` to start, or `/tunnel filesystem on` / `/tunnel terminal "
        "on` to enable specific tools.";
  } else if (std::string tools = wantedTools(m.tunnel); !tools.empty()) {
    text = "🟢 Tunnel is running\n\nEnabled tools: " + tools;
  } else {
    text = "🟢 Tunnel is running (no tools enabled)";
  }
  if (m.tunnel.daemonRunning) text += "\n\n" + std::string(kDaemonWarning);
  replyAsAssistant(m, std::move(text));
  return {};
}

tui::Cmd handleTunnelOn(TuiModel& m) {
  if (m.tunnel.running || m.tunnel.starting) {
    replyAsAssistant(m, "Tunnel is already running. Use `/tunnel status` to see current state.");
    return {};
  }
  // With no tool wanted, "/tunnel on" falls back to the filesystem tool, so the start has at least
  // one tool.
  if (!m.tunnel.filesystemEnabled && !m.tunnel.terminalEnabled) m.tunnel.filesystemEnabled = true;
  // The warning is only a notice; the start goes ahead regardless.
  if (m.tunnel.daemonRunning) replyAsAssistant(m, std::string(kDaemonWarning));
  return beginStart(m);
}

tui::Cmd handleTunnelOff(TuiModel& m) {
  if (!m.tunnel.running && !m.tunnel.starting) {
    replyAsAssistant(m, "Tunnel is not running.");
    return {};
  }
  stopTunnel(m);
  replyAsAssistant(m, "🔴 Tunnel stopped.");
  return stoppedCmd();
}

tui::Cmd handleTunnelToolToggle(TuiModel& m, std::string_view tool, bool on) {
  bool terminal = tool == "terminal";
  // Any tool name other than "terminal" toggles the filesystem tool.
  bool& wanted = terminal ? m.tunnel.terminalEnabled : m.tunnel.filesystemEnabled;
  std::string_view label = terminal ? "Terminal" : "Filesystem";
  // An unchanged wish only gets a reply: no stop, no command, and the start tag stays as it is.
  if (wanted == on) {
    replyAsAssistant(m, fmt::format("{} tool is already {}.", label, on ? "enabled" : "disabled"));
    return {};
  }
  wanted = on;
  const bool active = m.tunnel.running || m.tunnel.starting;
  // An active tunnel no longer matches the wanted tools, so it is stopped first; a new start
  // follows below unless no tool is left.
  if (active) stopTunnel(m);
  const bool anyWanted = m.tunnel.filesystemEnabled || m.tunnel.terminalEnabled;
  if (!anyWanted) {
    replyAsAssistant(m, fmt::format("🔴 {} tool disabled. Tunnel stopped (no tools enabled).", label));
    return stoppedCmd();
  }
  // Switching a tool off never starts a tunnel: a stopped one stays stopped, with the wish
  // kept for the next start.
  if (!on && !active) {
    replyAsAssistant(m, fmt::format("🔴 {} tool disabled. Tunnel stays stopped (use `/tunnel on` to start it).", label));
    return {};
  }
  if (m.tunnel.daemonRunning) replyAsAssistant(m, std::string(kDaemonWarning));
  // Reached when switching a tool on, or off while a tunnel was active and another tool is still
  // wanted; a fresh start with a new tag replaces the stopped one.
  return beginStart(m);
}

// Matches exact strings only, so "/tunnel  on" with two spaces or a bare "/tunnel filesystem"
// falls to the unknown-command reply.
tui::Cmd handleTunnelCommand(TuiModel& m, const std::string& lower) {
  if (lower == "/tunnel" || lower == "/tunnel status") return handleTunnelStatus(m);
  if (lower == "/tunnel on") return handleTunnelOn(m);
  if (lower == "/tunnel off") return handleTunnelOff(m);
  if (lower == "/tunnel filesystem on") return handleTunnelToolToggle(m, "filesystem", true);
  if (lower == "/tunnel filesystem off") return handleTunnelToolToggle(m, "filesystem", false);
  if (lower == "/tunnel terminal on") return handleTunnelToolToggle(m, "terminal", true);
  if (lower == "/tunnel terminal off") return handleTunnelToolToggle(m, "terminal", false);
  replyAsAssistant(m, "Unknown tunnel command. Use `/help` to see available commands.");
  return {};
}

std::optional<Handled> updateTunnel(TuiModel& m, tui::Msg& msg) {
  TunnelState& t = m.tunnel;
  // No command, and the message continues to the update loop's common tail.
  const Handled toTail{{}, true};
  if (msg.is<TunnelStartRequestMsg>()) {
    if (t.running || t.starting) return toTail;
    t.starting = true;
    ++t.startTag;
    // toTail is false here, so the request is finished by the tunnel code.
    return Handled{startTunnelCmd(m), false};
  }
  if (auto* started = msg.as<TunnelStartedMsg>()) {
    // Example: start 1 completes after a tool toggle raised startTag to 2, so start 1 is cancelled
    // and released, and starting stays true while start 2 is awaited.
    if (!t.starting || started->tag != t.startTag) {
      // Superseded or switched off meanwhile: it never runs.
      if (started->cancel) started->cancel();
      return toTail;
    }
    t.running = true;
    t.starting = false;
    // Cancel and log move into effects so stopTunnel can reach them; the tunnel only begins its
    // loop once the returned run command is issued.
    m.effects.cancelTunnel = std::move(started->cancel);
    m.effects.tunnelLog = std::move(started->logFile);
    replyAsAssistant(m, "🟢 Tunnel started\n\nEnabled tools: " + wantedTools(t));
    return Handled{std::move(started->run), true};
  }
  if (const auto* failed = msg.as<TunnelErrorMsg>()) {
    if (failed->tag != t.startTag) return toTail;  // a superseded start; the latest one reports for itself
    t.starting = false;
    replyAsAssistant(m, "⚠️ Tunnel error: " + failed->err.message);
    return toTail;
  }
  if (msg.is<TunnelStoppedMsg>()) {
    // Clears the screen's hold without cancelling; after "/tunnel off" stopTunnel has already
    // cancelled.
    t.running = false;
    m.effects.cancelTunnel = nullptr;
    m.effects.tunnelLog.reset();
    return toTail;
  }
  if (const auto* daemon = msg.as<DaemonStatusMsg>()) {
    t.daemonRunning = daemon->running;
    // Warns only while the chat's own tunnel is running or starting; otherwise only the flag is
    // set.
    if (daemon->running && (t.running || t.starting)) replyAsAssistant(m, std::string(kDaemonWarning));
    return toTail;
  }
  return std::nullopt;
}

tui::Cmd checkDaemonCmd(ManagerFactory newManager) {
  return tui::Cmd::run([newManager = std::move(newManager)]() -> tui::Msg {
    auto manager = newManager();
    if (!manager) return DaemonStatusMsg{false};
    auto info = (*manager)->status();
    // A failed factory or status query, or a stopped service, all yield false, never an error
    // message.
    return DaemonStatusMsg{info && info->running};
  });
}

namespace {

// What a start needs from the screen, copied when the start is issued.
struct StartRequest {
  bool filesystem = false;
  bool terminal = false;
  std::string tunnelInstance;  // --instance
  std::string chatInstance;    // the chat's instance
  bool verbose = false;
  // The tag at issue time, echoed back so updateTunnel can tell a stale start.
  int tag = 0;
};

// The tunnel.log of a verbose tunnel, appended to and created 0600; empty
// when the directory or the file cannot be opened.
LogFile openLogFile() {
  auto dir = config::homeConfigDir();
  if (!dir) return {};
  std::error_code ec;
  // Only a directory that has to be created is set to 0700; an existing one keeps its mode.
  if (!std::filesystem::is_directory(*dir, ec)) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return {};
    ::chmod(dir->c_str(), 0700);
  }
  std::filesystem::path path = *dir / "tunnel.log";
  // The 0600 mode applies only when the file is created; O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  std::FILE* f = ::fdopen(fd, "a");
  // No FILE owns the descriptor yet, so it is closed by hand.
  if (!f) {
    ::close(fd);
    return {};
  }
  return LogFile(f, [](std::FILE* p) { std::fclose(p); });
}

// A built tunnel waiting to run. run() drops the tunnel (and so the logger
// and the log file) as soon as its loop has ended.
class PreparedTunnel {
 public:
  PreparedTunnel(std::unique_ptr<tunnel::Tunnel> t, std::shared_ptr<std::stop_source> stop)
      : tunnel_(std::move(t)), stop_(std::move(stop)) {}
  void run(std::stop_token programStop) {
    // Program shutdown is forwarded to the tunnel's own stop source, so either the runtime's stop
    // or the screen's cancel ends the loop.
    std::stop_callback onProgramEnd(programStop, [stop = stop_] { stop->request_stop(); });
    (void)tunnel_->run(stop_->get_token());
    // Destroys the tunnel, its logger and its LogFile copy on the runtime's thread, right after
    // its last log line.
    tunnel_.reset();
  }

 private:
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<std::stop_source> stop_;
};

tui::Msg startTunnel(const StartRequest& req) {
  auto fail = [&](base::Error err) -> tui::Msg { return TunnelErrorMsg{std::move(err), req.tag}; };
  auto loaded = config::load();
  if (!loaded) return fail(base::wrap(loaded.error(), "failed to load config"));
  config::Config& cfg = *loaded;
  // Precedence: --instance, then the chat's instance, then the config's current instance; tunnel
  // "other" with chat "local" looks up "other".
  std::string name = !req.tunnelInstance.empty() ? req.tunnelInstance
                     : !req.chatInstance.empty() ? req.chatInstance
                                                 : cfg.currentInstance;
  if (name.empty())
    return fail(base::Error{base::Errc::invalidInput,
                            "no instance configured; use 'tesmiro-assistant config use-instance <name>' first"});
  auto instance = cfg.getInstance(name);
  if (!instance) return fail(base::wrap(instance.error(), fmt::format("instance {} not found", base::quote(name))));
  auth::LazyStore store;
  if (!auth::hasCLIAuth(**instance, name, store))
    return fail(
        base::Error{base::Errc::invalidInput, fmt::format("instance {} is not authenticated for tunnel access; run "
                                                          "'tesmiro-assistant auth -i {}' first",
                                                          base::quote(name), name)});
  auto tools = tunnel::tools::buildRegistry(cfg, req.filesystem, req.terminal);
  if (!tools) return fail(tools.error());

  LogFile logFile;
  base::Logger logger = base::Logger::discard();
  if (req.verbose) {
    logFile = openLogFile();
    // A log that cannot be opened does not stop the start; the tunnel logs nowhere and the started
    // message carries an empty logFile.
    if (logFile) {
      logger = base::Logger::toSink(
          [file = logFile](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), file.get());
            // Flushing every line keeps the file complete even if the process ends without closing
            // it.
            std::fflush(file.get());
          },
          base::LogLevel::debug);
    }
  }

  auth::TunnelTokens tokens = auth::tunnelTokens(**instance, name, store);
  tunnel::TunnelOptions options;
  options.tokenExpiresAt = tokens.expiresAt;
  options.refreshToken = tokens.refreshToken;
  options.onTokenRefreshed = tokens.persist;
  options.coordinateRefresh = tokens.coordinate;
  auto t =
      std::make_unique<tunnel::Tunnel>(std::move(logger), cliservice::Client((*instance)->apiEndpoint, tokens.token),
                                       std::move(tools->registry), std::move(options));
  // Shared by the cancel function and PreparedTunnel, so the screen can stop the tunnel whether or
  // not it has begun to run.
  auto stop = std::make_shared<std::stop_source>();
  auto prepared = std::make_shared<PreparedTunnel>(std::move(t), stop);
  TunnelStartedMsg started;
  started.cancel = [stop] { stop->request_stop(); };
  started.logFile = std::move(logFile);
  started.tag = req.tag;
  // If this command is never issued, dropping the message releases the tunnel and closes the log
  // without the tunnel ever running.
  started.run = tui::Cmd::run([prepared](std::stop_token programStop) -> tui::Msg {
    prepared->run(programStop);
    return {};
  });
  return started;
}

}  // namespace

tui::Cmd startTunnelCmd(const TuiModel& m) {
  // Later model changes do not affect this start; startTag is copied as it stands, so callers bump
  // it first.
  StartRequest req{m.tunnel.filesystemEnabled, m.tunnel.terminalEnabled, m.tunnel.instanceName, m.instanceName,
                   m.tunnel.verbose,           m.tunnel.startTag};
  return tui::Cmd::run([req] { return startTunnel(req); });
}

}  // namespace chat
