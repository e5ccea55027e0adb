// Records are read and written field by field instead of through generic
// conversions so that the key order, the left-out empty keys and the error
// texts are ours; yaml-cpp's exceptions are caught here and become errors. Strings that YAML would read back as
// something else (true, 123, null) are written double-quoted.
#include "config/yaml_codec.h"

#include "base/quote.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace config::detail {

namespace {

// Reads values out of a parsed document. The first type mismatch is kept
// in `error`; the readers return empty values for mismatched nodes.
class Decoder {
 public:
  // Stays empty until the first mismatch; callers check it once the whole record has been read and
  // turn any text into an invalidInput failure.
  std::string error;

  // An absent or null node reads as "" with no error, and a list or mapping records a mismatch. A
  // scalar comes back as written, so plain true or 123 gives the text "true" or "123".
  std::string readString(const YAML::Node& node, std::string_view field) {
    if (!node || node.IsNull()) return {};
    if (!node.IsScalar()) {
      mismatch(node, field, "text");
      return {};
    }
    return node.Scalar();
  }

  // Only the exact spellings in the two tables count, compared case-sensitively, so "tRue" or "1"
  // is a mismatch returning false. Callers skip absent and null nodes first, because those would
  // land in mismatch here.
  bool readBool(const YAML::Node& node, std::string_view field) {
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    if (node.IsScalar()) {
      const std::string& s = node.Scalar();
      for (auto t : kTrue)
        if (s == t) return true;
      for (auto f : kFalse)
        if (s == f) return false;
    }
    mismatch(node, field, "yes/no");
    return false;
  }

  // from_chars does not take a leading '+', so one is dropped first. The number must then fill the
  // whole text: "+42" gives 42, while "42ms", "0x10", "", "+" or a value outside int range record
  // a mismatch and give 0.
  int readInt(const YAML::Node& node, std::string_view field) {
    if (node.IsScalar()) {
      std::string_view s = node.Scalar();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      int value = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return value;
    }
    mismatch(node, field, "integer");
    return 0;
  }

  // Each item goes through readString, so a nested item records a mismatch but still leaves an
  // empty string in its place, keeping the item count.
  std::vector<std::string> readStrings(const YAML::Node& node, std::string_view field) {
    std::vector<std::string> out;
    if (!isSequence(node, field)) return out;
    for (const YAML::Node& item : node) out.push_back(readString(item, field));
    return out;
  }

  // True for a mapping; false for an absent or null node, and a type error
  // for anything else.
  bool isMapping(const YAML::Node& node, std::string_view field) {
    if (!node || node.IsNull()) return false;
    if (node.IsMap()) return true;
    mismatch(node, field, "mapping");
    return false;
  }

  // Like isMapping, but for lists.
  bool isSequence(const YAML::Node& node, std::string_view field) {
    if (!node || node.IsNull()) return false;
    if (node.IsSequence()) return true;
    mismatch(node, field, "list");
    return false;
  }

  void mismatch(const YAML::Node& node, std::string_view field, std::string_view want) {
    // Only the first mismatch is kept, so an error names the earliest bad field in reading order.
    if (!error.empty()) return;
    std::string got = node.IsScalar()     ? base::quote(node.Scalar())
                      : node.IsSequence() ? std::string("a list")
                                          : std::string("a mapping");
    error = fmt::format("{}cannot read {} into {} {}", where(node), got, want, field);
  }

  Instance readInstance(const YAML::Node& node, const std::string& name) {
    Instance in;
    // The label carries the quoted instance name, so errors say which instance held the bad value.
    const std::string f = "instance " + base::quote(name);
    if (!isMapping(node, f)) return in;
    in.url = readString(node["url"], f + " url");
    in.token = readString(node["token"], f + " token");
    in.cliToken = readString(node["cli_token"], f + " cli_token");
    in.cliTokenExpiresAt = readString(node["cli_token_expires_at"], f + " cli_token_expires_at");
    in.cliRefreshToken = readString(node["cli_refresh_token"], f + " cli_refresh_token");
    in.cliRefreshExpiresAt = readString(node["cli_refresh_expires_at"], f + " cli_refresh_expires_at");
    in.apiEndpoint = readString(node["api_endpoint"], f + " api_endpoint");
    return in;
  }

  // Optional fields (enabled, timeout_ms, sandbox, sandbox_network) are set only when their key is
  // present and not null, so an absent key stays unset and is told apart from false or 0.
  TunnelConfig readTunnel(const YAML::Node& node) {
    TunnelConfig t;
    if (!isMapping(node, "tunnel")) return t;
    if (const YAML::Node sec = node["security"]; isMapping(sec, "security")) {
      t.security.globalDeny = readStrings(sec["global_deny"], "global_deny");
    }
    const YAML::Node tools = node["tools"];
    // A missing tools mapping returns what was read so far, security included.
    if (!isMapping(tools, "tools")) return t;
    if (const YAML::Node fsNode = tools["filesystem"]; isMapping(fsNode, "filesystem")) {
      auto& f = t.tools.filesystem;
      if (const YAML::Node e = fsNode["enabled"]; e && !e.IsNull()) f.enabled = readBool(e, "filesystem enabled");
      f.allowedPaths = readStrings(fsNode["allowed_paths"], "allowed_paths");
      f.denyPaths = readStrings(fsNode["deny_paths"], "deny_paths");
    }
    if (const YAML::Node term = tools["terminal"]; isMapping(term, "terminal")) {
      auto& tc = t.tools.terminal;
      if (const YAML::Node e = term["enabled"]; e && !e.IsNull()) tc.enabled = readBool(e, "terminal enabled");
      tc.allowedCommands = readStrings(term["allowed_commands"], "allowed_commands");
      tc.denyCommands = readStrings(term["deny_commands"], "deny_commands");
      if (const YAML::Node ms = term["timeout_ms"]; ms && !ms.IsNull()) tc.timeoutMs = readInt(ms, "timeout_ms");
      tc.passthroughEnv = readStrings(term["passthrough_env"], "passthrough_env");
      if (const YAML::Node sb = term["sandbox"]; sb && !sb.IsNull()) tc.sandbox = readString(sb, "sandbox");
      if (const YAML::Node n = term["sandbox_network"]; n && !n.IsNull()) {
        tc.sandboxNetwork = readBool(n, "sandbox_network");
      }
    }
    return t;
  }

  // Fills out key by key; keys absent from root leave out's fields as they were, and unknown keys
  // are never looked at.
  void readConfig(const YAML::Node& root, Config& out) {
    out.currentInstance = readString(root["current-instance"], "current-instance");
    if (const YAML::Node inst = root["instances"]; isMapping(inst, "instances")) {
      for (const auto& kv : inst) {
        // Instance names must be scalars; any other key records a mismatch and that entry is
        // skipped.
        if (!kv.first.IsScalar()) {
          mismatch(kv.first, "instance name", "text");
          continue;
        }
        const std::string name = kv.first.Scalar();
        out.instances[name] = readInstance(kv.second, name);
      }
    }
    if (const YAML::Node projects = root["projects"]; isSequence(projects, "projects")) {
      for (const YAML::Node& p : projects) {
        Project project;
        // A project item that is not a mapping records a mismatch but still adds an empty Project,
        // so positions in the list are kept.
        if (isMapping(p, "project")) {
          project.name = readString(p["name"], "project name");
          project.path = readString(p["path"], "project path");
        }
        out.projects.push_back(std::move(project));
      }
    }
    // tunnel is set only for a present, non-null key, so encodeConfig writes a tunnel mapping back
    // only when one was read or set.
    if (const YAML::Node tunnel = root["tunnel"]; tunnel && !tunnel.IsNull()) out.tunnel = readTunnel(tunnel);
    if (const YAML::Node hs = root["history-size"]; hs && !hs.IsNull()) {
      out.historySize = readInt(hs, "history-size");
    }
    if (const YAML::Node chat = root["chat"]; isMapping(chat, "chat")) {
      if (const YAML::Node n = chat["notify"]; n && !n.IsNull()) out.chat.notify = readBool(n, "chat notify");
    }
  }

  ChatEntry readChatEntry(const YAML::Node& node) {
    ChatEntry e;
    if (!isMapping(node, "chat entry")) return e;
    e.instance = readString(node["instance"], "instance");
    e.server = readString(node["server"], "server");
    e.contextID = readString(node["context-id"], "context-id");
    e.updated = readString(node["updated"], "updated");
    e.title = readString(node["title"], "title");
    return e;
  }

 private:
  // A node with no position gives an empty prefix. Otherwise the 0-based mark is shown as 1-based
  // line and column.
  static std::string where(const YAML::Node& node) {
    const YAML::Mark m = node.Mark();
    if (m.is_null()) return {};
    return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
  }
};

// Parses the text into `root`; an empty document gives a null node.
base::Status parseRoot(std::string_view text, YAML::Node& root) {
  try {
    // Load throws on a syntax error, and its message text becomes the failure.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::invalidInput, ex.what());
  }
  // A top-level scalar or list is rejected with a message naming "the file". An empty text gives a
  // null root, which callers treat as nothing to read.
  if (!root.IsNull() && !root.IsMap()) {
    Decoder d;
    d.mismatch(root, "the file", "mapping");
    return base::fail(base::Errc::invalidInput, d.error);
  }
  return {};
}

// True when a plain scalar with this text would be read back as something
// other than a string (null, a yes/no value or a number) by a YAML reader.
bool looksLikeNonString(std::string_view s) {
  // An empty plain value reads back as null, so it must be quoted.
  if (s.empty()) return true;
  static constexpr std::string_view kWords[] = {"~", "null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  std::string lower;
  // Lower-casing lets "NULL", "Yes" and "ON" match the word list. Mixed spellings such as "tRuE"
  // are quoted too, which is harmless since a double-quoted scalar is always a string.
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto w : kWords)
    if (lower == w) return true;
  if (lower == ".inf" || lower == "-.inf" || lower == "+.inf" || lower == ".nan") return true;
  const char first = s.front();
  // Text starting with anything else returns false here, so "abc", "_x" and "ctx-123" stay plain.
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '+' || first == '-' || first == '.')) return false;
  // Numbers in any of the notations YAML 1.1 and 1.2 know: decimal, float,
  // hex, octal, with underscores or sexagesimal colons.
  for (char c : lower) {
    // A wide net: every character must be a hex digit or one of x, o, '.', '_', '+', '-', ':'.
    // "0x1F", "1.5" and a UUID starting with a digit pass and are quoted, while a UUID starting
    // with a letter fails the first-character check and stays plain.
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'o' || c == '.' || c == '_' || c == '+' ||
          c == '-' || c == ':')) {
      return false;
    }
  }
  return true;
}

// The emitter and the first text it could not write faithfully: YAML files
// are UTF-8, and the emitter would silently replace invalid bytes.
struct Out {
  YAML::Emitter e;
  // The first string that failed the UTF-8 check; once set, finish reports it instead of returning
  // text.
  std::string bad;
};

// Walks the text one decoded character at a time; a zero length from decodeUtf8 means invalid. An
// empty text is valid.
bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    base::Utf8Decoded d = base::decodeUtf8(s);
    if (d.length == 0) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

// A fixed set that does not depend on the locale, unlike std::isspace.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// True when a plain scalar would not carry the text unchanged: a reader drops
// white space at either end and folds line breaks, and control characters
// cannot be written plainly at all.
bool plainWouldChange(std::string_view s) {
  if (s.empty()) return false;
  if (isAsciiSpace(s.front()) || isAsciiSpace(s.back())) return true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes (below 0x20, or DEL) in a plain value could not carry the text unchanged, so
    // such strings are double-quoted where escapes can carry them.
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

void emitString(Out& o, const std::string& s) {
  // The bad text is remembered but still emitted, so one pass over the record suffices and finish
  // decides the outcome.
  if (o.bad.empty() && !isValidUtf8(s)) o.bad = s;
  if (looksLikeNonString(s) || plainWouldChange(s)) o.e << YAML::DoubleQuoted;
  o.e << s;
}

// A reader accepts a key of at most 1024 characters in the short "key: value"
// form; longer ones (and their escapes) go in the explicit "? key" form.
void emitMapKey(Out& o, const std::string& s) {
  constexpr std::size_t kShortKeyBytes = 200;
  o.e << YAML::Key;
  // Keys longer than 200 bytes use the explicit form, for example a 300-byte instance name; a
  // 150-byte one stays in "key: value" form.
  if (s.size() > kShortKeyBytes) o.e << YAML::LongKey;
  emitString(o, s);
}

void emitKeyString(Out& o, std::string_view key, const std::string& value) {
  // The key is written unquoted, so it must be one of the fixed field names; only the value is
  // checked for quoting.
  o.e << YAML::Key << std::string(key) << YAML::Value;
  emitString(o, value);
}

void emitIfSet(Out& o, std::string_view key, const std::string& value) {
  // Empty values leave their key out; decoding an absent key gives "" again, so the round trip
  // keeps the value.
  if (!value.empty()) emitKeyString(o, key, value);
}

void emitList(Out& o, std::string_view key, const std::vector<std::string>& values) {
  // An empty list writes no key, and an absent key decodes to an empty vector.
  if (values.empty()) return;
  o.e << YAML::Key << std::string(key) << YAML::Value << YAML::BeginSeq;
  for (const std::string& v : values) emitString(o, v);
  o.e << YAML::EndSeq;
}

// A tool counts as set when any field is; an optional holding false or 0 still counts.
bool isEmpty(const FilesystemToolConfig& f) { return !f.enabled && f.allowedPaths.empty() && f.denyPaths.empty(); }
bool isEmpty(const TerminalToolConfig& t) {
  return !t.enabled && t.allowedCommands.empty() && t.denyCommands.empty() && !t.timeoutMs &&
         t.passthroughEnv.empty() && !t.sandbox && !t.sandboxNetwork;
}

void emitTunnel(Out& o, const TunnelConfig& t) {
  o.e << YAML::Key << "tunnel" << YAML::Value << YAML::BeginMap;
  if (!t.security.globalDeny.empty()) {
    o.e << YAML::Key << "security" << YAML::Value << YAML::BeginMap;
    emitList(o, "global_deny", t.security.globalDeny);
    o.e << YAML::EndMap;
  }
  const auto& fsc = t.tools.filesystem;
  const auto& tc = t.tools.terminal;
  // The tools key is written only when at least one tool has something, so no empty tools mapping
  // appears.
  if (!isEmpty(fsc) || !isEmpty(tc)) {
    o.e << YAML::Key << "tools" << YAML::Value << YAML::BeginMap;
    if (!isEmpty(fsc)) {
      o.e << YAML::Key << "filesystem" << YAML::Value << YAML::BeginMap;
      // The bool goes out in the emitter's own spelling, which readBool reads back.
      if (fsc.enabled) o.e << YAML::Key << "enabled" << YAML::Value << *fsc.enabled;
      emitList(o, "allowed_paths", fsc.allowedPaths);
      emitList(o, "deny_paths", fsc.denyPaths);
      o.e << YAML::EndMap;
    }
    if (!isEmpty(tc)) {
      o.e << YAML::Key << "terminal" << YAML::Value << YAML::BeginMap;
      if (tc.enabled) o.e << YAML::Key << "enabled" << YAML::Value << *tc.enabled;
      emitList(o, "allowed_commands", tc.allowedCommands);
      emitList(o, "deny_commands", tc.denyCommands);
      if (tc.timeoutMs) o.e << YAML::Key << "timeout_ms" << YAML::Value << *tc.timeoutMs;
      emitList(o, "passthrough_env", tc.passthroughEnv);
      if (tc.sandbox) emitKeyString(o, "sandbox", *tc.sandbox);
      if (tc.sandboxNetwork) o.e << YAML::Key << "sandbox_network" << YAML::Value << *tc.sandboxNetwork;
      o.e << YAML::EndMap;
    }
    o.e << YAML::EndMap;
  }
  o.e << YAML::EndMap;
}

// A UTF-8 failure comes first and is invalidInput, because the record held the bad text; an
// emitter error is internal. Output lacking a final newline gets one, so "{}" becomes "{}\n".
base::Result<std::string> finish(Out& o) {
  if (!o.bad.empty()) {
    return base::fail(base::Errc::invalidInput, fmt::format("text is not valid UTF-8: {}", base::quote(o.bad)));
  }
  if (!o.e.good()) return base::fail(base::Errc::internal, o.e.GetLastError());
  std::string out = o.e.c_str();
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

// A parse error or wrong top-level type is returned before anything is read. A null root leaves
// out untouched, while a mismatch returns the error with out already partly filled.
base::Status decodeConfig(std::string_view text, Config& out) {
  YAML::Node root;
  if (auto st = parseRoot(text, root); !st) return st;
  if (root.IsNull()) return {};
  Decoder d;
  try {
    d.readConfig(root, out);
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::invalidInput, ex.what());
  }
  if (!d.error.empty()) return base::fail(base::Errc::invalidInput, d.error);
  return {};
}

// Keys are written in a fixed order. An instance's url is always written, so each instance mapping
// has at least one key, and a project's name and path are always written, even when empty.
base::Result<std::string> encodeConfig(const Config& cfg) {
  try {
    Out o;
    o.e.SetIndent(4);
    o.e << YAML::BeginMap;
    emitIfSet(o, "current-instance", cfg.currentInstance);
    if (!cfg.instances.empty()) {
      o.e << YAML::Key << "instances" << YAML::Value << YAML::BeginMap;
      for (const auto& [name, in] : cfg.instances) {
        emitMapKey(o, name);
        o.e << YAML::Value << YAML::BeginMap;
        emitKeyString(o, "url", in.url);
        emitIfSet(o, "token", in.token);
        emitIfSet(o, "cli_token", in.cliToken);
        emitIfSet(o, "cli_token_expires_at", in.cliTokenExpiresAt);
        emitIfSet(o, "cli_refresh_token", in.cliRefreshToken);
        emitIfSet(o, "cli_refresh_expires_at", in.cliRefreshExpiresAt);
        emitIfSet(o, "api_endpoint", in.apiEndpoint);
        o.e << YAML::EndMap;
      }
      o.e << YAML::EndMap;
    }
    if (!cfg.projects.empty()) {
      o.e << YAML::Key << "projects" << YAML::Value << YAML::BeginSeq;
      for (const Project& p : cfg.projects) {
        o.e << YAML::BeginMap;
        emitKeyString(o, "name", p.name);
        emitKeyString(o, "path", p.path);
        o.e << YAML::EndMap;
      }
      o.e << YAML::EndSeq;
    }
    if (cfg.tunnel) emitTunnel(o, *cfg.tunnel);
    if (cfg.historySize) o.e << YAML::Key << "history-size" << YAML::Value << *cfg.historySize;
    if (cfg.chat.notify) {
      o.e << YAML::Key << "chat" << YAML::Value << YAML::BeginMap;
      o.e << YAML::Key << "notify" << YAML::Value << *cfg.chat.notify;
      o.e << YAML::EndMap;
    }
    o.e << YAML::EndMap;
    return finish(o);
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::internal, ex.what());
  }
}

namespace {

// Includes the single space after the colon; the direct path writes and matches exactly this
// prefix.
constexpr std::string_view kStateKey = "last-context-id: ";

// Context ids as servers make them (letters, digits, '-', '_', '.'): such a
// value needs no escape and no other quoting than the double quotes that keep
// a number-like id a string, so the state file is written and read without the
// YAML machinery. Anything else goes through yaml-cpp.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Must start with a letter or digit and be at most 512 bytes. "ctx-123" qualifies;
// "-leading-dash", "" and a 600-byte id go through the emitter.
bool isSimpleId(std::string_view s) {
  constexpr std::size_t kMaxSimpleId = 512;
  if (s.empty() || s.size() > kMaxSimpleId || !isAsciiAlnum(s.front())) return false;
  return std::ranges::all_of(s, [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// The id of a state file in the exact form encodeState writes for a simple id,
// or nullopt for any other text.
std::optional<std::string> simpleStateId(std::string_view text) {
  // Only the exact written form matches: the prefix, the value and one final '\n'. Text without
  // that newline, or with extra spaces after the colon, falls to the YAML path.
  if (!text.starts_with(kStateKey) || !text.ends_with('\n')) return std::nullopt;
  // Everything between the prefix and the final newline, so a text with further lines keeps a '\n'
  // in the value and fails isSimpleId.
  std::string_view value = text.substr(kStateKey.size(), text.size() - kStateKey.size() - 1);
  const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (quoted) value = value.substr(1, value.size() - 2);
  // Quoting must match what encodeState writes. "\"123\"" and "abc" are accepted; a plain 123 and
  // "\"abc\"" fall to yaml-cpp, which still gives the strings "123" and "abc".
  if (!isSimpleId(value) || quoted != looksLikeNonString(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// An empty document leaves out untouched, while a mapping without the key sets the id to "".
base::Status decodeState(std::string_view text, State& out) {
  if (auto id = simpleStateId(text)) {
    out.lastContextID = std::move(*id);
    return {};
  }
  YAML::Node root;
  if (auto st = parseRoot(text, root); !st) return st;
  if (root.IsNull()) return {};
  Decoder d;
  try {
    out.lastContextID = d.readString(root["last-context-id"], "last-context-id");
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::invalidInput, ex.what());
  }
  if (!d.error.empty()) return base::fail(base::Errc::invalidInput, d.error);
  return {};
}

base::Result<std::string> encodeState(const State& state) {
  // For a simple id the bytes are formatted directly: "ctx-123" gives "last-context-id:
  // ctx-123\n", and "123" gives the same line with "123" in double quotes.
  if (const std::string& id = state.lastContextID; isSimpleId(id)) {
    if (looksLikeNonString(id)) return fmt::format("{}\"{}\"\n", kStateKey, id);
    return fmt::format("{}{}\n", kStateKey, id);
  }
  try {
    Out o;
    o.e.SetIndent(4);
    o.e << YAML::BeginMap;
    // Every other id, including "" (which gives "{}\n") and ids with spaces or non-ASCII text,
    // goes through the emitter, which can fail on invalid UTF-8.
    emitIfSet(o, "last-context-id", state.lastContextID);
    o.e << YAML::EndMap;
    return finish(o);
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::internal, ex.what());
  }
}

// Entries are appended to out rather than replacing it. An item that is not a mapping records a
// mismatch but still adds an empty entry.
base::Status decodeChatList(std::string_view text, std::vector<ChatEntry>& out) {
  YAML::Node root;
  if (auto st = parseRoot(text, root); !st) return st;
  if (root.IsNull()) return {};
  Decoder d;
  try {
    if (const YAML::Node chats = root["chats"]; d.isSequence(chats, "chats")) {
      for (const YAML::Node& item : chats) out.push_back(d.readChatEntry(item));
    }
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::invalidInput, ex.what());
  }
  if (!d.error.empty()) return base::fail(base::Errc::invalidInput, d.error);
  return {};
}

// The chats key is written even for no entries, as an empty sequence. In each entry context-id is
// always written, and the other fields only when set.
base::Result<std::string> encodeChatList(const std::vector<ChatEntry>& entries) {
  try {
    Out o;
    o.e.SetIndent(4);
    o.e << YAML::BeginMap;
    o.e << YAML::Key << "chats" << YAML::Value << YAML::BeginSeq;
    for (const ChatEntry& e : entries) {
      o.e << YAML::BeginMap;
      emitIfSet(o, "instance", e.instance);
      emitIfSet(o, "server", e.server);
      emitKeyString(o, "context-id", e.contextID);
      emitIfSet(o, "updated", e.updated);
      emitIfSet(o, "title", e.title);
      o.e << YAML::EndMap;
    }
    o.e << YAML::EndSeq;
    o.e << YAML::EndMap;
    return finish(o);
  } catch (const YAML::Exception& ex) {
    return base::fail(base::Errc::internal, ex.what());
  }
}

}  // namespace config::detail
