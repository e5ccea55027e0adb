/*
 * Implements the "config" command tree, whose subcommands manage instances (add or update, select,
 * delete, list, show current), the configuration search path and named project directories. Each
 * subcommand loads the whole configuration, either from the local file when `--local` is given or
 * from the normal search. It changes the configuration in memory and saves it back before printing
 * success, so a failed save leaves nothing reported as done. Instance tokens move between the file
 * and the system keychain: plain tokens go to the keychain when it accepts them, and deleting an
 * instance clears its keychain entries. The exported helpers expand `~` paths, check project names
 * and mask tokens for display.
 */
#include "cli/config_commands.h"

#include "auth/credentials.h"
#include "base/quote.h"
#include "cli/console.h"
#include "cmdline/table.h"
#include "config/config.h"
#include "keyring/store.h"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace cli {
namespace {

namespace fs = std::filesystem;
using base::quote;

base::Result<config::Config> loadConfig(const cmdline::Invocation& inv) {
  // With `--local` only `config::kLocalConfigFile` is read; otherwise `config::load` picks the
  // file. Either error is wrapped with the same message.
  auto cfg = inv.getBool("local") ? config::loadFromPath(config::kLocalConfigFile) : config::load();
  if (!cfg) return base::wrapped(cfg.error(), "failed to load config");
  return cfg;
}

base::Status saveConfig(config::Config& cfg) {
  if (auto st = cfg.save(); !st) return base::wrapped(st.error(), "failed to save config");
  return {};
}

// Unlike the printing helper in the agents-md command, this one does not flush; output goes out
// through stdio's normal buffering.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

base::Status runSetInstance(cmdline::Invocation& inv) {
  // Registered with `Args::exactly(1)`, so the first argument is always present.
  const std::string& name = inv.args()[0];
  std::string url = inv.getString("url");
  std::string token = inv.getString("token");
  bool makeDefault = inv.getBool("default");

  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  auto it = cfg->instances.find(name);
  bool existed = it != cfg->instances.end();
  if (existed) {
    // The URL flag is required, so the URL is always replaced. An empty `--token` keeps the stored
    // token, so updating only the URL does not erase it.
    it->second.url = url;
    if (!token.empty()) it->second.token = token;
  } else {
    config::Instance instance;
    instance.url = url;
    instance.token = token;
    // Keeps the iterator to the new entry so the keychain step below works the same for new and
    // existing instances.
    it = cfg->instances.emplace(name, std::move(instance)).first;
  }
  if (makeDefault) cfg->currentInstance = name;

  // Plain tokens go to the keychain when it can take them; otherwise they stay
  // in the file without a fuss.
  bool storedInKeychain = false;
  const std::string& secret = it->second.token;
  if (config::isPlainSecret(secret)) {
    auth::LazyStore store;
    if (keyring::Store* s = store.get()) {
      // The field is cleared only after the keychain write succeeds. If the keychain is
      // unavailable or the write fails, the token stays in the file and nothing is printed.
      if (s->setInstanceToken(name, secret)) {
        it->second.token.clear();
        storedInKeychain = true;
      }
    }
  }
  // Saved after the keychain step so the cleared token field is what reaches the file. If the save
  // fails, the keychain already holds the token.
  if (auto st = saveConfig(*cfg); !st) return st;

  std::string suffix = storedInKeychain ? " (token stored in keychain)" : "";
  if (existed)
    console::success(fmt::format("Updated instance {} in {}{}", quote(name), cfg->path().string(), suffix));
  else
    console::success(fmt::format("Added instance {} to {}{}", quote(name), cfg->path().string(), suffix));
  if (makeDefault) {
    console::success(fmt::format("Set {} as the default instance", quote(name)));
  } else if (cfg->instances.size() == 1 && cfg->currentInstance.empty()) {
    print(fmt::format("Tip: Run 'tesmiro-assistant config use-instance {}' to set it as the default\n", name));
  }
  return {};
}

base::Status runUseInstance(cmdline::Invocation& inv) {
  const std::string& name = inv.args()[0];
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto st = cfg->useInstance(name); !st) return st;
  if (auto st = saveConfig(*cfg); !st) return st;
  console::success(fmt::format("Switched to instance {}", quote(name)));
  return {};
}

base::Status runDeleteInstance(cmdline::Invocation& inv) {
  const std::string& name = inv.args()[0];
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  // Recorded before the deletion so the warning below can still be given.
  bool wasCurrent = cfg->currentInstance == name;
  if (auto st = cfg->deleteInstance(name); !st) return st;
  if (auto st = saveConfig(*cfg); !st) return st;
  auth::LazyStore store;
  // Keychain entries are removed only after the configuration was saved; a failed save returns
  // first and leaves them in place. The outcome of this removal is ignored.
  if (keyring::Store* s = store.get()) s->deleteAllForInstance(name);
  console::success(fmt::format("Deleted instance {}", quote(name)));
  if (wasCurrent) console::warning("This was the current instance. No instance is now selected.");
  return {};
}

base::Status runList(cmdline::Invocation& inv) {
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->instances.empty()) {
    print(
        "No instances configured.\n"
        "Use 'tesmiro-assistant config set-instance <name> --url <url>' to add one.\n");
    return {};
  }
  std::string out = fmt::format("Config: {}\n\n", cfg->path().string());
  // One lazily opened store serves the authentication check for every row.
  auth::LazyStore store;
  cmdline::Table table;
  table.addRow({"CURRENT", "NAME", "URL", "AUTH", "API ENDPOINT"});
  for (const auto& [name, instance] : cfg->instances) {
    bool authenticated = auth::hasCLIAuth(instance, name, store);
    table.addRow({name == cfg->currentInstance ? "*" : "", name, instance.url,
                  authenticated ? "Authenticated" : "Not authenticated", authenticated ? instance.apiEndpoint : "-"});
  }
  out += table.render();
  print(out);
  return {};
}

base::Status runCurrent(cmdline::Invocation& inv) {
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  std::string out = fmt::format("Config: {}\n\n", cfg->path().string());
  if (cfg->currentInstance.empty()) {
    print(out +
          "No current instance set.\n"
          "Use 'tesmiro-assistant config use-instance <name>' to set one.\n");
    return {};
  }
  print(out);
  auto instance = cfg->getCurrentInstance();
  if (!instance) return std::unexpected(instance.error());
  // Stays "****" when neither the file nor the keychain holds a non-empty token.
  std::string display = "****";
  // A token in the file wins. The keychain is consulted only when the file field is empty, and a
  // token found there is labelled "(keychain)".
  if (!(*instance)->token.empty()) {
    display = maskToken((*instance)->token);
  } else {
    auth::LazyStore store;
    if (keyring::Store* s = store.get()) {
      auto token = s->getInstanceToken(cfg->currentInstance);
      if (token && !token->empty()) display = maskToken(*token) + " (keychain)";
    }
  }
  print(fmt::format("Current instance: {}\nURL: {}\nToken: {}\n", cfg->currentInstance, (*instance)->url, display));
  return {};
}

base::Status runPath(cmdline::Invocation& inv) {
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  auto candidates = config::configPaths();
  if (!candidates) return std::unexpected(candidates.error());
  std::string out = fmt::format("{}\n\nSearch paths (in order of priority):\n", cfg->path().string());
  int n = 1;
  for (const auto& candidate : *candidates) {
    // Candidates are numbered from 1 in search order, and the file actually loaded is prefixed
    // with "* ".
    out += fmt::format("{}{}. {}\n", candidate == cfg->path() ? "* " : "  ", n++, candidate.string());
  }
  print(out);
  return {};
}

base::Status runAddProject(cmdline::Invocation& inv) {
  const std::string& name = inv.args()[0];
  const std::string& path = inv.args()[1];
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  // The name is checked only after the configuration loads, so a load error is reported first. The
  // duplicate check below is an exact, case-sensitive comparison.
  if (!isValidProjectName(name))
    return base::fail(base::Errc::invalidInput,
                      fmt::format("invalid project name {}: must be alphanumeric with hyphens/underscores, "
                                  "starting with alphanumeric",
                                  quote(name)));
  for (const auto& p : cfg->projects)
    if (p.name == name)
      return base::fail(base::Errc::invalidInput, fmt::format("project {} already exists", quote(name)));
  // The expanded path is used only for checking and messages. The path as typed (e.g. "~/src/app")
  // is what gets stored, and it is expanded again wherever it is used.
  auto expanded = expandPath(path);
  if (!expanded) return base::wrapped(expanded.error(), "invalid path");
  std::error_code ec;
  auto status = fs::status(*expanded, ec);
  // A path that does not exist or that runs through a non-directory gives notFound. Any other stat
  // error, such as a denied permission, gives an io error with its message.
  if (ec || !fs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return base::fail(base::Errc::notFound, fmt::format("path does not exist: {}", path));
    return base::fail(base::Errc::io, fmt::format("failed to stat path: stat {}: {}", *expanded, ec.message()));
  }
  if (!fs::is_directory(status))
    return base::fail(base::Errc::invalidInput, fmt::format("path is not a directory: {}", path));
  cfg->projects.push_back(config::Project{name, path});
  if (auto st = saveConfig(*cfg); !st) return st;
  console::success(fmt::format("Added project {} ({})", quote(name), *expanded));
  return {};
}

base::Status runListProjects(cmdline::Invocation& inv) {
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->projects.empty()) {
    print(
        "No projects configured.\n"
        "Use 'tesmiro-assistant config add-project <name> <path>' to add one.\n");
    return {};
  }
  cmdline::Table table;
  table.addRow({"NAME", "PATH"});
  for (const auto& p : cfg->projects) {
    auto expanded = expandPath(p.path);
    // A stored path that can no longer be expanded (no home directory) is listed with an empty
    // path instead of failing the whole listing.
    table.addRow({p.name, expanded ? *expanded : std::string()});
  }
  print(fmt::format("Config: {}\n\n", cfg->path().string()) + table.render());
  return {};
}

base::Status runRemoveProject(cmdline::Invocation& inv) {
  const std::string& name = inv.args()[0];
  auto cfg = loadConfig(inv);
  if (!cfg) return std::unexpected(cfg.error());
  // Every project with that name is removed; when none matches, nothing is saved and notFound is
  // returned.
  auto removed = std::erase_if(cfg->projects, [&](const config::Project& p) { return p.name == name; });
  if (removed == 0) return base::fail(base::Errc::notFound, fmt::format("project {} not found", quote(name)));
  if (auto st = saveConfig(*cfg); !st) return st;
  console::success(fmt::format("Removed project {}", quote(name)));
  return {};
}

std::unique_ptr<cmdline::Command> leaf(const char* use, const char* shortHelp, cmdline::Args args,
                                       cmdline::Action action) {
  auto cmd = std::make_unique<cmdline::Command>(use, shortHelp, args);
  cmd->setAction(std::move(action));
  return cmd;
}

}  // namespace

// Only "~" and "~/..." are expanded; "~user/x" and all other paths come back unchanged. An empty
// HOME falls through to the password database, so with HOME=/home/a, "~/src" gives "/home/a/src".
base::Result<std::string> expandPath(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return base::fail(base::Errc::notFound, "failed to get home directory: $HOME is not defined");
  }
  return home + path.substr(1);
}

bool isValidProjectName(std::string_view name) {
  // ASCII letters and digits only, so a name like "my-app" passes while "-app", "_x" and "" fail.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// A value starting with "$" is returned whole, since it is shown as written rather than masked.
// Otherwise the first eight characters are kept: "abcdefghij" gives "abcdefgh****", and tokens of
// eight characters or fewer become just "****".
std::string maskToken(std::string_view token) {
  if (token.starts_with("$")) return std::string(token);
  // Count characters, not bytes, so a mask never cuts a character in half.
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < token.size();) {
    auto d = base::decodeUtf8(token.substr(i));
    // A byte that does not decode (length 0) still advances by one and counts as one character, so
    // the loop always ends.
    i += d.length ? d.length : 1;
    if (++chars == 8) cut = i;
  }
  if (chars <= 8) return "****";
  return std::string(token.substr(0, cut)) + "****";
}

std::unique_ptr<cmdline::Command> newConfigCommand() {
  auto config = std::make_unique<cmdline::Command>("config", "Manage tesmiro-assistant configuration");
  // Persistent, so every subcommand below accepts `--local` and `loadConfig` can read it.
  config->addFlag(cmdline::Flag{.name = "local",
                                .type = cmdline::FlagType::boolean,
                                .help = "Use local config file (./tesmiro-assistant.yaml) instead of home config",
                                .persistent = true});

  auto setInstance =
      leaf("set-instance <name>", "Add or update an instance configuration", cmdline::Args::exactly(1), runSetInstance);
  setInstance->addFlag(
      cmdline::Flag{.name = "url", .shorthand = 'u', .help = "Tesmiro instance URL", .required = true});
  setInstance->addFlag(
      cmdline::Flag{.name = "token",
                    .shorthand = 't',
                    .help = "Service account token (or use ${ENV_VAR} syntax to reference an environment variable)"});
  setInstance->addFlag(cmdline::Flag{.name = "default",
                                     .shorthand = 'd',
                                     .type = cmdline::FlagType::boolean,
                                     .help = "Set this instance as the default"});
  config->addCommand(std::move(setInstance));
  config->addCommand(
      leaf("use-instance <name>", "Set the current instance", cmdline::Args::exactly(1), runUseInstance));
  config->addCommand(leaf("list", "List all configured instances", cmdline::Args::none(), runList));
  config->addCommand(leaf("delete-instance <name>", "Remove an instance from the configuration",
                          cmdline::Args::exactly(1), runDeleteInstance));
  config->addCommand(leaf("current", "Show the current instance", cmdline::Args::none(), runCurrent));
  config->addCommand(leaf("path", "Show the config file path", cmdline::Args::none(), runPath));
  auto addProject =
      leaf("add-project <name> <path>", "Add a project to the configuration", cmdline::Args::exactly(2), runAddProject);
  addProject->setLong(
      "Add a named project directory that the assistant can access via the tunnel.\n\n"
      "The name identifies the project when using filesystem tools (e.g., 'my-app').\n"
      "The path can be absolute or use ~ for the home directory.");
  config->addCommand(std::move(addProject));
  config->addCommand(leaf("list-projects", "List all configured projects", cmdline::Args::none(), runListProjects));
  config->addCommand(leaf("remove-project <name>", "Remove a project from the configuration", cmdline::Args::exactly(1),
                          runRemoveProject));
  return config;
}

}  // namespace cli
