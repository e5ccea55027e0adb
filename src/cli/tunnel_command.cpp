#include "cli/tunnel_command.h"

#include "auth/credentials.h"
#include "auth/tunnel_tokens.h"
#include "base/logger.h"
#include "base/quote.h"
#include "cli/daemon_command.h"
#include "tunnel/tools/standard_registry.h"
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cli {
namespace {

using namespace std::chrono_literals;

// Whole lines on standard output from several threads.
void printLine(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// SIGINT and SIGTERM turned into bytes on a pipe while a connect runs. The
// handler only writes the byte; a watcher thread reads it.
int gSignalPipe[2] = {-1, -1};

extern "C" void onTunnelSignal(int sig) {
  int saved = errno;
  auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

class SignalCatcher {
 public:
  base::Status install() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      return base::fail(base::Errc::io, fmt::format("failed to watch signals: {}", std::strerror(errno)));
    struct sigaction sa {};
    sa.sa_handler = onTunnelSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    return {};
  }
  ~SignalCatcher() {
    if (!installed_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
  }
  // Blocks until a signal arrives (true) or `stop` is requested (false).
  bool wait(std::stop_token stop) {
    std::stop_callback wake(stop, [] { onTunnelSignal(0); });
    while (true) {
      struct pollfd pfd {gSignalPipe[0], POLLIN, 0};
      int r = ::poll(&pfd, 1, -1);
      if (r < 0 && errno != EINTR) return false;
      unsigned char b = 0;
      while (::read(gSignalPipe[0], &b, 1) == 1) {
        if (b != 0) return true;
      }
      if (stop.stop_requested()) return false;
    }
  }

 private:
  bool installed_ = false;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

struct InstanceRun {
  std::string name;
  std::string apiEndpoint;
  auth::TunnelTokens tokens;
};

base::Status runTunnelConnect(Invocation& inv) {
  auto loaded = config::load();
  if (!loaded) return base::wrapped(loaded.error(), "failed to load config");
  config::Config& cfg = *loaded;
  // The keychain is opened on first use (without it, credentials come from
  // the file alone) and closed again once the tunnels have their tokens, so
  // an idle tunnel holds no D-Bus connection.
  std::optional<auth::LazyStore> lazyStore(std::in_place);
  auth::LazyStore& store = *lazyStore;

  std::vector<std::string> names;
  if (inv.getBool("all")) {
    for (const auto& [name, instance] : cfg.instances)
      if (auth::hasCLIAuth(instance, name, store)) names.push_back(name);
    if (names.empty())
      return base::fail(base::Errc::invalidInput,
                        "no instances are authenticated for tunnel access; run 'tesmiro-assistant auth' first");
  } else {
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
  }

  bool verbose = inv.getBool("verbose");
  base::Logger logger = base::Logger::toFd(2, verbose ? base::LogLevel::debug : base::LogLevel::warn);

  auto given = [&](const char* flag) {
    return inv.changed(flag) ? std::optional<bool>(inv.getBool(flag)) : std::nullopt;
  };
  ToolDecision tools = decideTools(cfg, given("filesystem"), given("terminal"));
  auto registry = tunnel::tools::buildRegistry(cfg, tools.filesystem, tools.terminal);

  // Credentials are looked up here, on one thread, before the tunnels start.
  std::vector<InstanceRun> runs;
  for (const std::string& name : names) {
    const config::Instance& instance = cfg.instances.at(name);
    runs.push_back(InstanceRun{name, instance.apiEndpoint, auth::tunnelTokens(instance, name, store)});
  }

  // Catch the signals before saying how to stop.
  SignalCatcher signals;
  if (auto st = signals.install(); !st) return st;

  printLine("Starting tunnel...");
  printLine("Instances:");
  for (const std::string& name : names) printLine("  - " + name);
  printLine("Tools enabled:");
  for (const auto& s : registry->summary()) {
    std::string actions;
    for (const auto& a : s.actions) actions += (actions.empty() ? "" : ", ") + a;
    printLine(fmt::format("  - {}: {}", s.name, actions));
  }
  printLine("Press Ctrl+C to stop the tunnel");
  printLine("");

  std::stop_source cancel;
  std::jthread watcher([&signals, &cancel](std::stop_token self) {
    if (signals.wait(self)) {
      printLine("\nShutting down...");
      cancel.request_stop();
    }
  });

  std::shared_ptr<const tunnel::tools::Registry> shared = registry;
  lazyStore.reset();
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::size_t done = 0;
  std::vector<std::jthread> threads;
  for (InstanceRun& run : runs) {
    threads.emplace_back([&, run = std::move(run)] {
      tunnel::TunnelOptions opts;
      opts.tokenExpiresAt = run.tokens.expiresAt;
      opts.refreshToken = run.tokens.refreshToken;
      opts.onTokenRefreshed = run.tokens.persist;
      tunnel::Tunnel t(logger.with({{"instance", run.name}}), tunnel::client::Client(run.apiEndpoint, run.tokens.token),
                       shared, std::move(opts));
      (void)t.run(cancel.get_token());
      auto stats = t.stats();
      printLine(fmt::format("[{}] Handled {} requests, {} errors", run.name, stats.requestsHandled, stats.errors));
      std::lock_guard lock(doneMu);
      ++done;
      doneCv.notify_all();
    });
  }

  // Run until a signal cancels the tunnels, then give each a moment to print
  // its stats line.
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, cancel.get_token(), [] { return false; });
  }
  std::unique_lock lock(doneMu);
  bool all = doneCv.wait_for(lock, 3s, [&] { return done == threads.size(); });
  lock.unlock();
  if (!all) {
    // A tunnel that does not end cannot hold the process: leave it behind.
    for (auto& t : threads) t.detach();
    std::fflush(stdout);
    std::_Exit(0);
  }
  return {};
}

}  // namespace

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

std::unique_ptr<Command> newTunnelCommand() {
  auto tunnelCmd = std::make_unique<Command>("tunnel", "Manage the Assistant Tunnel for tool execution");
  tunnelCmd->setLong(
      "The Assistant Tunnel allows Tesmiro Assistant to execute tools on your machine.\n\n"
      "Use 'tesmiro-assistant auth' to authenticate, then 'tunnel connect' to start\n"
      "the tunnel and begin processing tool requests.");

  auto connect = std::make_unique<Command>("connect", "Start the tunnel and connect to Tesmiro Assistant");
  connect->setLong(
      "Start the Assistant Tunnel to process tool requests from Tesmiro Assistant.\n\n"
      "By default, connects using the current instance. Use --all to connect all\n"
      "authenticated instances simultaneously.\n\n"
      "The tunnel will run in the foreground until interrupted (Ctrl+C).");
  connect->addFlag(Flag{.name = "instance", .shorthand = 'i', .help = "Instance to connect (default: current instance)"});
  connect->addFlag(
      Flag{.name = "all", .shorthand = 'a', .type = FlagType::boolean, .help = "Connect all authenticated instances"});
  connect->addFlag(Flag{.name = "filesystem",
                        .type = FlagType::boolean,
                        .help = "Enable filesystem tool",
                        .defaultValue = "true"});
  connect->addFlag(
      Flag{.name = "terminal", .type = FlagType::boolean, .help = "Enable terminal tool (use with caution)"});
  connect->addFlag(
      Flag{.name = "verbose", .shorthand = 'v', .type = FlagType::boolean, .help = "Enable verbose logging"});
  connect->setAction(runTunnelConnect);
  tunnelCmd->addCommand(std::move(connect));
  tunnelCmd->addCommand(newDaemonCommand());
  return tunnelCmd;
}

}  // namespace cli
