#include "cli/auth_command.h"

#include "auth/flow.h"
#include "base/quote.h"
#include "cli/console.h"
#include "cli/signals.h"
#include "config/config.h"
#include "keyring/store.h"
#include "term/signals.h"
#include "term/tty.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include <unistd.h>

namespace cli {
namespace {

constexpr const char* kKeychainWarning = "Could not store tokens in system keychain (storing in config file instead)";

void printLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct TokenPlacement {
  bool inKeychain = false;
  std::string warning;  // empty when the keychain took both tokens
};

// Puts a sign-in's two tokens into the keychain, both or neither: when one
// write fails, the item the other wrote is deleted again and both tokens go
// into the instance's fields instead, with a warning that gives the cause.
// The fields are emptied when both are in the keychain.
TokenPlacement placeCLITokens(config::Instance& instance, const std::string& name, const std::string& token,
                              const std::string& refreshToken, base::Result<keyring::Store*> store) {
  std::string cause;
  if (!store) {
    cause = store.error().message;
  } else {
    keyring::Store& s = **store;
    base::Status first = s.setCLIToken(name, token);
    base::Status second = s.setCLIRefreshToken(name, refreshToken);
    if (first && second) {
      instance.cliToken.clear();
      instance.cliRefreshToken.clear();
      return TokenPlacement{true, ""};
    }
    // Leave the keychain with neither of the two items written here.
    if (!first && second) (void)s.deleteCLIRefreshToken(name);
    if (first && !second) (void)s.deleteCLIToken(name);
    if (!first && !second) {
      cause = first.error().message + "; " + second.error().message;
    } else {
      cause = (!first ? first : second).error().message;
    }
  }
  instance.cliToken = token;
  instance.cliRefreshToken = refreshToken;
  return TokenPlacement{false, fmt::format("{}: {}", kKeychainWarning, cause)};
}

}  // namespace

base::Status runAuth(const AuthOptions& options, std::stop_token stop) {
  auto loaded = config::load();
  if (!loaded) return base::wrapped(loaded.error(), "failed to load config");
  config::Config& cfg = *loaded;
  std::string name = options.instance.empty() ? cfg.currentInstance : options.instance;
  if (name.empty()) {
    return base::fail(base::Errc::invalidInput,
                      "no instance specified and no current instance set; use 'tesmiro-assistant config use-instance "
                      "<name>' first");
  }
  auto instance = cfg.getInstance(name);
  if (!instance) return std::unexpected(instance.error());

  auth::Options flowOptions{.port = 0,
                            .bindAddress = options.bindAddress.empty() ? "127.0.0.1" : options.bindAddress,
                            .scopes = {"assistant:chat", "assistant:a2a", "tunnel:connect"}};
  // On a machine reached over ssh the browser's redirect cannot come back
  // here: the user may paste the address it was sent to instead.
  if (term::isTerminal(STDIN_FILENO)) {
    flowOptions.pasteFd = STDIN_FILENO;
    flowOptions.warn = [](const std::string& text) { console::warning(text); };
  }
  auth::Flow flow((*instance)->resolvedURL(), flowOptions);

  std::stop_source cancel;
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  base::Result<auth::Result> result = [&] {
    // Without a signal watcher the wait still ends on the browser or the deadline.
    auto signals = StopOnSignal::create([cancel]() mutable { cancel.request_stop(); });
    return flow.run(cancel.get_token());
  }();
  if (!result) return base::wrapped(result.error(), "authentication failed");

  std::optional<keyring::Store> store;
  base::Result<keyring::Store*> opened = base::fail(base::Errc::internal, "");
  if (auto s = keyring::Store::open()) {
    store.emplace(std::move(*s));
    opened = &*store;
  } else {
    opened = std::unexpected(s.error());
  }
  TokenPlacement placed = placeCLITokens(**instance, name, result->token, result->refreshToken, opened);
  if (!placed.inKeychain) console::warning(placed.warning);

  (*instance)->cliTokenExpiresAt = result->expiresAt;
  (*instance)->cliRefreshExpiresAt = result->refreshExpiresAt;
  (*instance)->apiEndpoint = result->apiEndpoint;
  if (auto st = cfg.save(); !st) return base::wrapped(st.error(), "failed to save config");

  printLine("");
  console::success(fmt::format("Authenticated instance {} for CLI access{}", base::quote(name),
                               placed.inKeychain ? " (keychain)" : ""));
  if (!result->orgName.empty()) printLine("Organization: " + result->orgName);
  if (!result->email.empty()) printLine("User: " + result->email);
  if (!result->deviceName.empty()) printLine("Device: " + result->deviceName);
  printLine("");
  printLine(
      "You can now use 'tesmiro-assistant chat', 'tesmiro-assistant prompt', and 'tesmiro-assistant tunnel "
      "connect'");
  return {};
}

std::unique_ptr<cmdline::Command> newAuthCommand() {
  auto cmd = std::make_unique<cmdline::Command>("auth", "Authenticate with a Tesmiro instance for CLI access");
  cmd->setLong(
      "Authenticate with a Tesmiro instance to enable direct CLI access to\n"
      "Tesmiro Assistant (chat, prompt, and tunnel).\n\n"
      "This opens a browser window for you to log in and authorize the CLI.\n"
      "The credentials are stored in your config file and used automatically\n"
      "for all CLI commands.\n\n"
      "If no instance is specified, the current instance is used.");
  cmd->addFlag({.name = "instance", .shorthand = 'i', .help = "Instance to authenticate (default: current instance)"});
  cmd->addFlag({.name = "bind", .help = "Address to bind the callback server to", .defaultValue = "127.0.0.1"});
  cmd->setAction([](cmdline::Invocation& inv) -> base::Status {
    return runAuth(AuthOptions{inv.getString("instance"), inv.getString("bind")});
  });
  return cmd;
}

}  // namespace cli
