/*
 * Builds the program's command tree and runs it. Each subcommand is registered through a factory,
 * and before any of them runs, the persistent pre-run hook migrates stored tokens. execute() also
 * prepares the allocator and installs a warning sink that prints each distinct config warning only
 * once.
 */
#include "cli/root.h"

#include "base/allocator.h"
#include "cli/agents_md_command.h"
#include "cli/auth_command.h"
#include "cli/chat_command.h"
#include "cli/config_commands.h"
#include "cli/console.h"
#include "cli/migrate.h"
#include "cli/prompt_command.h"
#include "cli/tunnel_command.h"
#include "config/config.h"

#include <mutex>
#include <set>

namespace cli {

std::unique_ptr<cmdline::Command> newRootCommand(const std::string& version) {
  auto root =
      std::make_unique<cmdline::Command>("tesmiro-assistant", "CLI for interacting with Tesmiro Assistant via A2A API");
  root->setVersion(version);
  root->setPersistentPreRun([](cmdline::Invocation&) { migrateTokensToKeyring(); });
  root->addCommand("chat", newChatCommand);
  root->addCommand("prompt", newPromptCommand);
  root->addCommand("agents-md", newAgentsMdCommand);
  root->addCommand("config", newConfigCommand);
  root->addCommand("tunnel", newTunnelCommand);
  root->addCommand("auth", newAuthCommand);
  cmdline::Command* self = root.get();
  // help and completion keep a raw pointer to the root; it stays valid because the root owns them.
  root->addCommand("help", [self] { return cmdline::newHelpCommand(*self); });
  root->addCommand("completion", [self] { return cmdline::newCompletionCommand(*self); });
  return root;
}

int execute(int argc, char** argv, const char* version) {
  // Before any thread: the chat and the tunnel run for days and start threads as they go.
  base::limitAllocatorArenas();
  // The migration and the command load the same file: warn about it once.
  config::setWarningSink([](std::string_view message) {
    static std::mutex mu;
    // The set is static and shared by all calls; emplace's second member is true only the first
    // time a message is seen.
    static std::set<std::string, std::less<>> seen;
    std::lock_guard lock(mu);
    if (seen.emplace(message).second) console::warning(message);
  });
  auto root = newRootCommand(version);
  // argv[0], the program path, is not passed to the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  return root->execute(args);
}

}  // namespace cli
