#pragma once
// The configuration file: its records, where it is looked for, how it is read
// and written, and the ${ENV_VAR} references inside its values.
//
// Reading and writing are plain functions on the calling thread; they block on
// the file system only. Within one process every load-change-save of the file
// must hold configLock() (updateConfig() does that for you), so that saves from
// several threads do not interleave. Nothing is locked between processes.
#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

struct FilesystemToolConfig {
  std::optional<bool> enabled;  // absent is distinct from false
  std::vector<std::string> allowedPaths;
  std::vector<std::string> denyPaths;
};

struct TerminalToolConfig {
  std::optional<bool> enabled;
  std::vector<std::string> allowedCommands;
  std::vector<std::string> denyCommands;
  std::optional<int> timeoutMs;
  std::vector<std::string> passthroughEnv;
  // The kernel sandbox for commands, kept as written: "off", "read-only" or
  // "workspace", checked when a tunnel builds the terminal tool.
  std::optional<std::string> sandbox;
  std::optional<bool> sandboxNetwork;  // absent is distinct from false
};

struct ToolsConfig {
  FilesystemToolConfig filesystem;
  TerminalToolConfig terminal;
};

struct SecurityConfig {
  std::vector<std::string> globalDeny;
};

struct TunnelConfig {
  SecurityConfig security;
  ToolsConfig tools;
};

struct Project {
  std::string name;
  std::string path;  // exactly as the user typed it, e.g. "~/src/app"
};

struct Instance {
  // Default member initialisers let callers name only some fields: Instance{.url = u}.
  std::string url{};
  std::string token{};
  std::string cliToken{};
  std::string cliTokenExpiresAt{};  // RFC 3339 with zone offset, or empty
  std::string cliRefreshToken{};
  std::string cliRefreshExpiresAt{};
  std::string apiEndpoint{};

  // The stored values with ${ENV_VAR} references expanded (expandEnvRefs).
  std::string resolvedURL() const;
  std::string resolvedToken() const;
  std::string resolvedCLIToken() const;
  std::string resolvedCLIRefreshToken() const;

  // The parsed cli_token_expires_at; nullopt (the zero time) when it is empty
  // or not a valid RFC 3339 time.
  std::optional<std::chrono::system_clock::time_point> cliTokenExpiry() const;
};

// Hands a token to the keychain without this module knowing the keychain.
using KeyringSetter = std::function<base::Status(const std::string& name, const std::string& token)>;
struct KeyringSetters {
  KeyringSetter setInstanceToken;
  KeyringSetter setCLIToken;
  KeyringSetter setCLIRefreshToken;
};

// Settings of the chat screen (key `chat`).
struct ChatSettings {
  // Notify when a reply completes or an approval is asked while the terminal has no focus
  // (key `notify`; absent means on).
  std::optional<bool> notify;
};

struct Config {
  std::string currentInstance;
  std::map<std::string, Instance> instances;  // sorted by name (byte order)
  std::vector<Project> projects;
  std::optional<TunnelConfig> tunnel;
  std::optional<int> historySize;
  // Written after history-size, and only when one of its settings is set.
  ChatSettings chat;

  // The file this record was loaded from or will be saved to; never written
  // into the file. Empty for a record built in memory.
  const std::filesystem::path& path() const { return path_; }
  void setPath(std::filesystem::path p) { path_ = std::move(p); }

  // Error "instance %q not found in config" when absent. The pointer stays
  // valid until the instance is deleted or the Config is destroyed.
  base::Result<Instance*> getInstance(const std::string& name);
  // Error "no current instance set; ..." when current-instance is empty.
  base::Result<Instance*> getCurrentInstance();
  base::Status useInstance(const std::string& name);
  // Also empties current-instance when it named this instance.
  base::Status deleteInstance(const std::string& name);
  int getHistorySize() const;  // 100 when absent
  bool chatNotify() const { return chat.notify.value_or(true); }

  // Writes the whole record to path(), or to the home configuration file
  // when no path is set. The file is replaced atomically: a failed save leaves
  // the old file as it was. A new file gets 0600, an existing file keeps its
  // permission bits; missing directories are created with 0700.
  // Errors: "failed to create config directory: %w", "failed to marshal config: %w",
  // "failed to write config file: %w".
  base::Status save();
  // Like save(), to `p`; remembers `p` on success.
  base::Status saveToPath(const std::filesystem::path& p);

  // Moves every plain secret of token, cli_token and cli_refresh_token through
  // the matching setter and empties the field when the setter succeeds.
  // Returns the number moved and, on the first failure, the error (the
  // fields moved before it stay emptied in memory). Does not save.
  std::pair<int, base::Status> migrateTokensToKeyring(const KeyringSetters& setters);

 private:
  std::filesystem::path path_;
};

// Paths. Error "failed to get home directory: %w" only when XDG_CONFIG_HOME is
// unset or empty and the home directory cannot be determined.
base::Result<std::filesystem::path> homeConfigDir();
base::Result<std::filesystem::path> homeConfigPath();  // <dir>/config.yaml
base::Result<std::filesystem::path> historyPath();     // <dir>/history
base::Result<std::filesystem::path> statePath();       // <dir>/state.yaml
base::Result<std::filesystem::path> chatsPath();       // <dir>/chats.yaml

// The file name looked for in the working directory.
inline constexpr std::string_view kLocalConfigFile = "tesmiro-assistant.yaml";

// The candidates in order: only $TESMIRO_ASSISTANT_CONFIG when it is set and
// non-empty; otherwise "tesmiro-assistant.yaml" (relative) and the home file.
base::Result<std::vector<std::filesystem::path>> configPaths();

// Loads the first candidate that exists; when none exists, an empty Config
// bound to the home configuration file.
base::Result<Config> load();

// Like load(), for a reader that only wants the tokens kept in plain text:
// nullopt, without parsing the file, when its text shows that it keeps none
// (mayHoldPlainSecret). The permission warning is given either way.
base::Result<std::optional<Config>> loadIfPlainSecrets();

// False only when the text plainly keeps no token, CLI token or refresh token
// in the file: no escapes and every line that mentions "token" is one of the
// token keys holding a lone ${ENV_VAR} reference (quoted or not) or an expiry
// time. Anything else may, and gives true.
bool mayHoldPlainSecret(std::string_view text);

// Loads one file. A missing file gives an empty Config bound to `p`. Errors:
// "failed to read config file: %w", "failed to parse config file: %w".
// Group or other permission bits only give a warning through the sink.
base::Result<Config> loadFromPath(const std::filesystem::path& p);

// Parses an RFC 3339 time with zone offset ("2025-01-02T15:04:05Z",
// "2025-01-02T15:04:05.5+02:00"); nullopt when the text is not one. Times
// before 1970 read as 1970-01-01T00:00:00Z (long expired) and times past the
// clock's end (2262) as its last second (never expires).
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// True when `value` is non-empty and contains no ${ENV_VAR} reference.
bool isPlainSecret(std::string_view value);

// Replaces every ${NAME} (NAME = [A-Za-z_][A-Za-z0-9_]*) whose variable is set
// and non-empty by its value; other text, including unset references, stays.
std::string expandEnvRefs(std::string_view value);

// The process-wide lock around every load-change-save of the configuration file.
std::mutex& configLock();

// Under configLock(): load(), call fn, and save() when fn succeeds. Errors:
// "failed to load config: %w", fn's error unchanged, "failed to save config: %w".
base::Status updateConfig(const std::function<base::Status(Config&)>& fn);

// Where warnings such as insecure permissions go. The default writes the
// warning line "⚠️  <text>\n" to standard error. An empty function restores it.
void setWarningSink(std::function<void(std::string_view)> sink);

}  // namespace config
