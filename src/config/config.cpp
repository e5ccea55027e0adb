/*
 * Implements the configuration record: finding the file through the environment, reading and
 * writing it, expanding the ${NAME} references inside values, and moving plain tokens to a
 * keychain. load() walks configPaths() and hands the first existing candidate to loadFromPathIf.
 * That function reads the file, warns through the shared sink about group or other permission
 * bits, and decodes the text with the YAML codec. saveToPath creates the directory, encodes the
 * record, replaces the file atomically and then remembers the path. updateConfig serializes load,
 * change and save under one process-wide mutex, and the warning sink is a second global with its
 * own mutex.
 */
#include "config/config.h"

#include "base/file_io.h"
#include "base/quote.h"
#include "config/yaml_codec.h"

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultHistorySize = 100;

// An unset variable and an empty one both give an empty string, so callers treat the two alike.
std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The name is passed through base::quote, so quotes and control characters in it show escaped in
// the message.
base::Error instanceNotFound(const std::string& name) {
  return base::Error{base::Errc::notFound, fmt::format("instance {} not found in config", base::quote(name))};
}

// The user's home directory: $HOME, else the password database.
base::Result<fs::path> homeDir() {
  // A non-empty $HOME wins. Otherwise the entry for the real user id is looked up in the password
  // database.
  if (std::string home = getenvString("HOME"); !home.empty()) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, so the buffer falls back to 16384 bytes.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Success needs a zero return, a found entry and a non-empty home field. An unknown user gives a
  // zero return with found left null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return base::fail(base::Errc::notFound, "$HOME is not defined");
}

// The sink installed by setWarningSink. While it is empty, warnings go to standard error.
std::mutex gSinkMutex;
std::function<void(std::string_view)> gSink;

void warn(std::string_view text) {
  // The sink is copied under the lock and called after the lock is released, so a sink that itself
  // calls setWarningSink does not wait on the mutex it would need.
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(gSinkMutex);
    sink = gSink;
  }
  if (sink) {
    sink(text);
    return;
  }
  std::string line = fmt::format("⚠️  {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Finds the next ${NAME} at or after `from`; returns its start and length
// (npos when there is none) and the name.
struct Ref {
  // npos means no reference was found. len covers the whole ${NAME}, braces included.
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
  std::string_view name;
};

// ASCII only: a name starts with a letter or underscore and goes on with those or digits.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

Ref findRef(std::string_view s, std::size_t from) {
  // Each "${" is tried in turn, and a failed one resumes the search one byte later. In "${${A}}"
  // the outer "${" is skipped, because the character after it is "$", and the inner ${A} is found.
  for (std::size_t i = s.find("${", from); i != std::string_view::npos; i = s.find("${", i + 1)) {
    std::size_t j = i + 2;
    if (j >= s.size() || !isNameStart(s[j])) continue;
    while (j < s.size() && isNameChar(s[j])) ++j;
    // Only a name closed directly by "}" counts, so "${A-B}" and "${A" are passed over. For
    // "x${AB}" searched from 0, the result is pos 1, len 5 and name "AB".
    if (j < s.size() && s[j] == '}') return Ref{i, j + 1 - i, s.substr(i + 2, j - i - 2)};
  }
  return {};
}

}  // namespace

// ---- values of an instance ----

std::string Instance::resolvedURL() const { return expandEnvRefs(url); }
std::string Instance::resolvedToken() const { return expandEnvRefs(token); }
std::string Instance::resolvedCLIToken() const { return expandEnvRefs(cliToken); }
std::string Instance::resolvedCLIRefreshToken() const { return expandEnvRefs(cliRefreshToken); }

std::optional<std::chrono::system_clock::time_point> Instance::cliTokenExpiry() const {
  return parseRFC3339(cliTokenExpiresAt);
}

// A value made only of things that are not references, such as "${1X}" or "$TOKEN", still counts
// as plain.
bool isPlainSecret(std::string_view value) { return !value.empty() && findRef(value, 0).pos == std::string_view::npos; }

namespace {

// The text after "<key>:" when the line (indent, key, colon, value) has this key.
std::optional<std::string_view> valueOfKey(std::string_view line, std::string_view key) {
  // Leading spaces and tabs are skipped, so the key may be indented.
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  // The key must be followed exactly by ": ". So "cli_token_expires_at: x" does not match the key
  // cli_token, and "token:" with nothing after it (a block value) does not match token.
  if (!line.starts_with(key) || line.substr(key.size(), 2) != ": ") return std::nullopt;
  line.remove_prefix(key.size() + 2);
  // min keeps the removal in range when nothing but spaces remains.
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// ${NAME} alone, bare or in matching quotes.
bool isLoneRef(std::string_view v) {
  // Matching quotes are stripped first, so "${T}" in double or single quotes counts as a lone
  // reference.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  const Ref r = findRef(v, 0);
  // The reference must start at the first byte and end at the last, so "${A}${B}x" and "${A} #
  // note" are not lone.
  return r.pos == 0 && r.len == v.size();
}

// A time as the sign-in writes it: digits, letters and - : . + only.
bool isPlainTime(std::string_view v) {
  // An empty value, or one containing a space, a quote or any other mark, is not taken as a time.
  return !v.empty() &&
         std::ranges::all_of(v, [](char c) { return isNameChar(c) || c == '-' || c == ':' || c == '.' || c == '+'; });
}

// The first token key the line holds decides the result. A line that holds none of these keys,
// such as a comment mentioning token, gives false.
bool lineKeepsNoSecret(std::string_view line) {
  for (std::string_view key : {"token", "cli_token", "cli_refresh_token"})
    if (auto v = valueOfKey(line, key)) return isLoneRef(*v);
  for (std::string_view key : {"cli_token_expires_at", "cli_refresh_expires_at"})
    if (auto v = valueOfKey(line, key)) return isPlainTime(*v);
  return false;
}

}  // namespace

bool mayHoldPlainSecret(std::string_view text) {
  // An escape or a NUL (a UTF-16 or UTF-32 file) can spell a key without its letters.
  if (text.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return true;
  // Each occurrence of "token" is judged by its whole line. The search then resumes after that
  // line's end, so a line naming token twice is judged once.
  for (std::size_t at = text.find("token"); at != std::string_view::npos; at = text.find("token", at + 1)) {
    // begin is just after the previous newline, or 0 on the first line. end is the next newline,
    // or the end of the text.
    const std::size_t begin = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (!lineKeepsNoSecret(text.substr(begin, end - begin))) return true;
    at = end;
  }
  return false;
}

std::string expandEnvRefs(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  // Text between references is copied as it is. at ends up just past the last reference, so the
  // tail is appended after the loop.
  for (Ref r = findRef(value, 0); r.pos != std::string_view::npos; r = findRef(value, at)) {
    out.append(value.substr(at, r.pos - at));
    const char* v = std::getenv(std::string(r.name).c_str());
    // An unset or empty variable leaves the reference text in place, so "${U}" stays "${U}".
    if (v && *v) {
      out.append(v);
    } else {
      out.append(value.substr(r.pos, r.len));
    }
    at = r.pos + r.len;
  }
  out.append(value.substr(at));
  return out;
}

// ---- instances ----

base::Result<Instance*> Config::getInstance(const std::string& name) {
  auto it = instances.find(name);
  if (it == instances.end()) return std::unexpected(instanceNotFound(name));
  return &it->second;
}

base::Result<Instance*> Config::getCurrentInstance() {
  if (currentInstance.empty()) {
    return base::fail(base::Errc::notFound,
                      "no current instance set; use 'tesmiro-assistant config use-instance <name>' to set one");
  }
  return getInstance(currentInstance);
}

base::Status Config::useInstance(const std::string& name) {
  if (!instances.contains(name)) return std::unexpected(instanceNotFound(name));
  currentInstance = name;
  return {};
}

base::Status Config::deleteInstance(const std::string& name) {
  if (instances.erase(name) == 0) return std::unexpected(instanceNotFound(name));
  // Clearing keeps current-instance from naming an instance that no longer exists.
  if (currentInstance == name) currentInstance.clear();
  return {};
}

int Config::getHistorySize() const { return historySize.value_or(kDefaultHistorySize); }

std::pair<int, base::Status> Config::migrateTokensToKeyring(const KeyringSetters& setters) {
  // Each field pairs an Instance member with its setter and the label used in errors. The table
  // fixes the order SA token, CLI token, CLI refresh token within each instance, and instances are
  // visited in map (name) order.
  struct Field {
    std::string Instance::*member;
    const KeyringSetter* setter;
    std::string_view what;
  };
  const Field fields[] = {
      {&Instance::token, &setters.setInstanceToken, "SA token"},
      {&Instance::cliToken, &setters.setCLIToken, "CLI token"},
      {&Instance::cliRefreshToken, &setters.setCLIRefreshToken, "CLI refresh token"},
  };
  int moved = 0;
  for (auto& [name, inst] : instances) {
    for (const Field& f : fields) {
      std::string& value = inst.*(f.member);
      // Empty values and values holding a ${NAME} reference are left where they are.
      if (!isPlainSecret(value)) continue;
      base::Status st =
          *f.setter ? (*f.setter)(name, value) : base::fail(base::Errc::unavailable, "no keychain setter");
      if (!st) {
        // Stops at the first failure. Fields cleared before it stay cleared and are counted in
        // moved.
        return {moved,
                base::wrapped(st.error(), fmt::format("failed to migrate {} for {}", f.what, base::quote(name)))};
      }
      // Cleared only after the setter succeeded, so a failed field keeps its value.
      value.clear();
      ++moved;
    }
  }
  return {moved, {}};
}

// ---- paths ----

base::Result<fs::path> homeConfigDir() {
  // A non-empty XDG_CONFIG_HOME is used without looking up the home directory, so only its absence
  // can lead to the home error.
  if (std::string xdg = getenvString("XDG_CONFIG_HOME"); !xdg.empty()) return fs::path(xdg) / "tesmiro-assistant";
  auto home = homeDir();
  if (!home) return base::wrapped(home.error(), "failed to get home directory");
  return *home / ".config" / "tesmiro-assistant";
}

namespace {
base::Result<fs::path> inHomeConfigDir(const char* file) {
  auto dir = homeConfigDir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / file;
}
}  // namespace

base::Result<fs::path> homeConfigPath() { return inHomeConfigDir("config.yaml"); }
base::Result<fs::path> historyPath() { return inHomeConfigDir("history"); }
base::Result<fs::path> statePath() { return inHomeConfigDir("state.yaml"); }
base::Result<fs::path> chatsPath() { return inHomeConfigDir("chats.yaml"); }

base::Result<std::vector<fs::path>> configPaths() {
  // An explicit file replaces both other candidates and is not merged with them.
  if (std::string explicitPath = getenvString("TESMIRO_ASSISTANT_CONFIG"); !explicitPath.empty()) {
    return std::vector<fs::path>{fs::path(explicitPath)};
  }
  auto home = homeConfigPath();
  if (!home) return std::unexpected(home.error());
  // The local name is relative, so it resolves against the working directory at the time of the
  // stat and the read.
  return std::vector<fs::path>{fs::path(kLocalConfigFile), *home};
}

// ---- loading and saving ----

namespace {

// Reads one file, parsing it unless `parse` says no for its text (then nullopt).
base::Result<std::optional<Config>> loadFromPathIf(const fs::path& p, bool (*parse)(std::string_view)) {
  Config cfg;
  // The path is bound before reading, so even a missing file yields a Config that saves back to p.
  cfg.setPath(p);
  auto contents = base::readFile(p);
  if (!contents) return base::wrapped(contents.error(), "failed to read config file");
  // The outer result carries read errors. An empty inner value means the file does not exist.
  if (!*contents) return cfg;
  const base::FileContents& file = **contents;
  // Any group or other bit gives a warning: 0640, for example, is reported as "640". Loading
  // continues either way.
  if ((file.mode & 077) != 0) {
    warn(fmt::format("config file {} has insecure permissions {:o}; consider running 'chmod 600 {}'", p.string(),
                     file.mode & 0777, p.string()));
  }
  // The predicate sees the raw text only after the warning, so a file it skips is still warned
  // about.
  if (parse && !parse(file.data)) return std::nullopt;
  if (auto st = detail::decodeConfig(file.data, cfg); !st) {
    return base::wrapped(st.error(), "failed to parse config file");
  }
  return cfg;
}

base::Result<std::optional<Config>> loadIf(bool (*parse)(std::string_view)) {
  auto candidates = configPaths();
  if (!candidates) return std::unexpected(candidates.error());
  for (const fs::path& p : *candidates) {
    struct stat st {};
    // Anything but a plain "does not exist" is loaded, so that the reader
    // reports an unreadable file instead of silently skipping it.
    if (::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    // The first candidate not known to be absent ends the search, even if reading or parsing it
    // then fails.
    return loadFromPathIf(p, parse);
  }
  // No candidate exists, so the empty record is bound to the home file, even when an explicit path
  // was set.
  auto home = homeConfigPath();
  if (!home) return std::unexpected(home.error());
  Config cfg;
  cfg.setPath(*home);
  return cfg;
}

}  // namespace

base::Result<Config> loadFromPath(const fs::path& p) {
  auto cfg = loadFromPathIf(p, nullptr);
  if (!cfg) return std::unexpected(cfg.error());
  // With no predicate, loadFromPathIf never returns an empty optional, so both dereferences hold.
  return std::move(**cfg);
}

base::Result<Config> load() {
  auto cfg = loadIf(nullptr);
  if (!cfg) return std::unexpected(cfg.error());
  return std::move(**cfg);
}

base::Result<std::optional<Config>> loadIfPlainSecrets() { return loadIf(mayHoldPlainSecret); }

base::Status Config::save() {
  // The remembered path wins. The home file is used only for a record built in memory.
  if (!path_.empty()) return saveToPath(path_);
  auto home = homeConfigPath();
  if (!home) return std::unexpected(home.error());
  return saveToPath(*home);
}

base::Status Config::saveToPath(const fs::path& p) {
  if (auto st = base::makeDirs(p.parent_path()); !st) {
    return base::wrapped(st.error(), "failed to create config directory");
  }
  auto text = detail::encodeConfig(*this);
  if (!text) return base::wrapped(text.error(), "failed to marshal config");
  if (auto st = base::writeFileAtomic(p, *text); !st) return base::wrapped(st.error(), "failed to write config file");
  // Remembered only once the write has succeeded.
  path_ = p;
  return {};
}

// ---- one process, one writer at a time ----

std::mutex& configLock() {
  // Constructed on the first call, and every caller shares the one instance.
  static std::mutex m;
  return m;
}

base::Status updateConfig(const std::function<base::Status(Config&)>& fn) {
  // The lock spans load, change and save, so two updates in this process cannot both read the same
  // old file and lose one change.
  std::lock_guard lock(configLock());
  auto cfg = load();
  if (!cfg) return base::wrapped(cfg.error(), "failed to load config");
  // fn's error is returned unwrapped, and nothing is saved.
  if (auto st = fn(*cfg); !st) return st;
  if (auto st = cfg->save(); !st) return base::wrapped(st.error(), "failed to save config");
  return {};
}

void setWarningSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gSinkMutex);
  gSink = std::move(sink);
}

}  // namespace config
