/*
 * Implements `tunnel connect`. It picks the instances, decides which tools to offer, and reads
 * each instance's tokens on the calling thread while the keychain is open; then it starts one
 * tunnel thread per instance. The threads share a TunnelGroup holding the logger, the tool
 * registry, a cancel source and a done count. A SIGINT or SIGTERM requests stop on the cancel
 * source. The main thread then waits up to three seconds for every tunnel to print its stats line;
 * if they do not all finish, it ends the process without waiting.
 */
#include "cli/tunnel_command.h"

#include "auth/credentials.h"
#include "auth/tunnel_tokens.h"
#include "base/logger.h"
#include "base/quote.h"
#include "cli/daemon_command.h"
#include "cli/signals.h"
#include "tunnel/tools/standard_registry.h"
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace cli {
namespace {

using namespace std::chrono_literals;

// Whole lines on standard output from several threads.
void printLine(const std::string& text) {
  // One lock serves all callers, so the stats lines of several tunnels and the shutdown notice
  // never interleave; each line is flushed at once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct InstanceRun {
  std::string name;
  std::string apiEndpoint;
  auth::TunnelTokens tokens;
};

// Which instances to connect: every signed-in one with --all, else --instance
// or the current instance, which must be signed in.
base::Result<std::vector<std::string>> selectInstances(cmdline::Invocation& inv, config::Config& cfg,
                                                       auth::LazyStore& store) {
  std::vector<std::string> names;
  // --all overrides both --instance and the current instance; instances that are not signed in are
  // skipped without a message.
  if (inv.getBool("all")) {
    for (const auto& [name, instance] : cfg.instances)
      if (auth::hasCLIAuth(instance, name, store)) names.push_back(name);
    if (names.empty())
      return base::fail(base::Errc::invalidInput,
                        "no instances are authenticated for tunnel access; run 'tesmiro-assistant auth' first");
    return names;
  }
  std::string name = inv.getString("instance");
  if (name.empty()) name = cfg.currentInstance;
  if (name.empty()) return base::fail(base::Errc::invalidInput, "no instance specified and no current instance set");
  auto instance = cfg.getInstance(name);
  if (!instance) return std::unexpected(instance.error());
  if (!auth::hasCLIAuth(**instance, name, store))
    return base::fail(base::Errc::invalidInput,
                      fmt::format("instance {} is not authenticated for tunnel access; run 'tesmiro-assistant "
                                  "auth -i {}' first",
                                  base::quote(name), name));
  names.push_back(name);
  return names;
}

// The tools the flags and the configuration ask for.
base::Result<tunnel::tools::ToolSet> connectTools(cmdline::Invocation& inv, const config::Config& cfg) {
  auto given = [&](const char* flag) {
    // Gives nullopt when the flag was not set on the command line, so its declared default does
    // not override the configuration. For example, a config with the terminal enabled and no
    // --terminal keeps the terminal tool.
    return inv.changed(flag) ? std::optional<bool>(inv.getBool(flag)) : std::nullopt;
  };
  ToolDecision tools = decideTools(cfg, given("filesystem"), given("terminal"));
  return tunnel::tools::buildRegistry(cfg, tools.filesystem, tools.terminal);
}

void printBanner(const std::vector<InstanceRun>& runs, const tunnel::tools::ToolSet& tools) {
  printLine("Starting tunnel...");
  printLine("Instances:");
  for (const InstanceRun& run : runs) printLine("  - " + run.name);
  printLine("Tools enabled:");
  for (const auto& s : tools.registry->summary()) {
    std::string actions;
    // Joins the actions with ", ", so a and b become "a, b".
    for (const auto& a : s.actions) actions += (actions.empty() ? "" : ", ") + a;
    printLine(fmt::format("  - {}: {}", s.name, actions));
    // The sandbox line, when there is one, goes under the terminal tool's entry.
    if (s.name == "terminal" && !tools.sandboxLine.empty()) printLine("  " + tools.sandboxLine);
  }
  printLine("Press Ctrl+C to stop the tunnel");
  printLine("");
}

// What the tunnel threads share. Each thread holds it, so a thread that is
// left behind at exit never points into a stack frame.
struct TunnelGroup {
  TunnelGroup(base::Logger l, std::shared_ptr<const tunnel::tools::Registry> r)
      : logger(std::move(l)), registry(std::move(r)) {}

  base::Logger logger;
  std::shared_ptr<const tunnel::tools::Registry> registry;
  std::stop_source cancel;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;  // guarded by mu
};

// Runs one tunnel per instance until SIGINT or SIGTERM, then gives each a
// moment to print its stats line.
void runTunnels(std::vector<InstanceRun> runs, const std::shared_ptr<TunnelGroup>& group) {
  std::vector<std::jthread> threads;
  for (InstanceRun& run : runs) {
    threads.emplace_back([group, run = std::move(run)] {
      tunnel::TunnelOptions opts;
      opts.tokenExpiresAt = run.tokens.expiresAt;
      opts.refreshToken = run.tokens.refreshToken;
      opts.onTokenRefreshed = run.tokens.persist;
      opts.coordinateRefresh = run.tokens.coordinate;
      tunnel::Tunnel t(group->logger.with({{"instance", run.name}}),
                       cliservice::Client(run.apiEndpoint, run.tokens.token), group->registry, std::move(opts));
      (void)t.run(group->cancel.get_token());
      auto stats = t.stats();
      printLine(fmt::format("[{}] Handled {} requests, {} errors", run.name, stats.requestsHandled, stats.errors));
      // done is raised last, after the stats line, so when the count matches, every stats line has
      // been printed.
      std::lock_guard lock(group->mu);
      ++group->done;
      group->cv.notify_all();
    });
  }

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The local mutex and condition variable are never notified and the predicate is always false,
    // so this returns only when the signal callback stops the cancel token.
    cv.wait(lock, group->cancel.get_token(), [] { return false; });
  }
  std::unique_lock lock(group->mu);
  // The tunnels get three seconds in all to finish; when they do, the jthreads are joined as the
  // vector goes out of scope.
  bool all = group->cv.wait_for(lock, 3s, [&] { return group->done == threads.size(); });
  lock.unlock();
  if (!all) {
    // A tunnel that does not end cannot hold the process: leave it behind.
    for (auto& t : threads) t.detach();
    // _Exit runs no destructors and flushes nothing, so standard output is flushed by hand first;
    // the exit status is 0.
    std::fflush(stdout);
    std::_Exit(0);
  }
}

base::Status runTunnelConnect(cmdline::Invocation& inv) {
  auto loaded = config::load();
  if (!loaded) return base::wrapped(loaded.error(), "failed to load config");
  config::Config& cfg = *loaded;
  // The keychain is opened on first use (without it, credentials come from
  // the file alone) and closed again once the tunnels have their tokens, so
  // an idle tunnel holds no D-Bus connection.
  std::optional<auth::LazyStore> store(std::in_place);
  auto names = selectInstances(inv, cfg, *store);
  if (!names) return std::unexpected(names.error());

  auto tools = connectTools(inv, cfg);
  if (!tools) return std::unexpected(tools.error());
  // With --verbose the logger writes at debug level to standard error; otherwise it writes at warn
  // level.
  auto group = std::make_shared<TunnelGroup>(
      base::Logger::toFd(2, inv.getBool("verbose") ? base::LogLevel::debug : base::LogLevel::warn), tools->registry);

  // Credentials are looked up here, on one thread, before the tunnels start.
  std::vector<InstanceRun> runs;
  for (const std::string& name : *names) {
    const config::Instance& instance = cfg.instances.at(name);
    runs.push_back(InstanceRun{name, instance.apiEndpoint, auth::tunnelTokens(instance, name, *store)});
  }
  store.reset();

  // Catch the signals before saying how to stop.
  auto signals = StopOnSignal::create([group] {
    printLine("\nShutting down...");
    group->cancel.request_stop();
  });
  if (!signals) return base::wrapped(signals.error(), "failed to watch signals");
  printBanner(runs, *tools);
  runTunnels(std::move(runs), group);
  // Reached only when every tunnel finished within the grace period; otherwise runTunnels has
  // already ended the process.
  return {};
}

}  // namespace

// Precedence from low to high is ToolDecision's own defaults, then the configuration's enabled
// values, then flags set on the command line. For example, filesystem disabled in the config with
// --filesystem=true given yields filesystem on.
ToolDecision decideTools(const config::Config& cfg, std::optional<bool> filesystemFlag,
                         std::optional<bool> terminalFlag) {
  ToolDecision d;
  if (cfg.tunnel) {
    const auto& t = cfg.tunnel->tools;
    if (t.filesystem.enabled) d.filesystem = *t.filesystem.enabled;
    if (t.terminal.enabled) d.terminal = *t.terminal.enabled;
  }
  if (filesystemFlag) d.filesystem = *filesystemFlag;
  if (terminalFlag) d.terminal = *terminalFlag;
  return d;
}

std::unique_ptr<cmdline::Command> newTunnelCommand() {
  auto tunnelCmd = std::make_unique<cmdline::Command>("tunnel", "Manage the Assistant Tunnel for tool execution");
  tunnelCmd->setLong(
      "The Assistant Tunnel allows Tesmiro Assistant to execute tools on your machine.\n\n"
      "Use 'tesmiro-assistant auth' to authenticate, then 'tunnel connect' to start\n"
      "the tunnel and begin processing tool requests.");

  // Extra words are accepted and ignored.
  auto connect = std::make_unique<cmdline::Command>("connect", "Start the tunnel and connect to Tesmiro Assistant",
                                                    cmdline::Args::any());
  connect->setLong(
      "Start the Assistant Tunnel to process tool requests from Tesmiro Assistant.\n\n"
      "By default, connects using the current instance. Use --all to connect all\n"
      "authenticated instances simultaneously.\n\n"
      "The tunnel will run in the foreground until interrupted (Ctrl+C).");
  connect->addFlag(
      cmdline::Flag{.name = "instance", .shorthand = 'i', .help = "Instance to connect (default: current instance)"});
  connect->addFlag(cmdline::Flag{.name = "all",
                                 .shorthand = 'a',
                                 .type = cmdline::FlagType::boolean,
                                 .help = "Connect all authenticated instances"});
  // This default matters only through inv.getBool; connectTools passes the flag on only when
  // inv.changed reports that it was set.
  connect->addFlag(cmdline::Flag{.name = "filesystem",
                                 .type = cmdline::FlagType::boolean,
                                 .help = "Enable filesystem tool",
                                 .defaultValue = "true"});
  connect->addFlag(cmdline::Flag{
      .name = "terminal", .type = cmdline::FlagType::boolean, .help = "Enable terminal tool (use with caution)"});
  connect->addFlag(cmdline::Flag{
      .name = "verbose", .shorthand = 'v', .type = cmdline::FlagType::boolean, .help = "Enable verbose logging"});
  connect->setAction(runTunnelConnect);
  tunnelCmd->addCommand(std::move(connect));
  tunnelCmd->addCommand(newDaemonCommand());
  return tunnelCmd;
}

}  // namespace cli
