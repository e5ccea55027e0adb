#include "tunnel/tools/command_check.h"

#include "base/quote.h"
#include "shell/parser.h"
#include "shell/printer.h"
#include "shell/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tunnel::tools {

const std::vector<std::string> kDefaultDeniedCommands = {
    "rm -rf /",    "rm -rf /*",      "mkfs",     "dd if=/dev/zero", "dd if=/dev/random",
    ":(){:|:&};:", "chmod -R 777 /", "chown -R", "> /dev/sd",
};

const std::vector<std::string> kDefaultPassthroughEnv = {
    "PATH", "HOME", "USER", "SHELL", "TERM", "LANG", "LC_ALL",
};

namespace {

constexpr std::array<std::string_view, 15> kSensitiveNames = {
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "GITHUB_TOKEN",
    "GH_TOKEN",
    "GITLAB_TOKEN",
    "DOCKER_PASSWORD",
    "NPM_TOKEN",
    "KUBECONFIG",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "AZURE_CLIENT_SECRET",
    "DATABASE_URL",
    "REDIS_URL",
    "MONGO_URI",
    "VAULT_TOKEN",
};

constexpr std::array<std::string_view, 10> kSensitiveEndings = {
    "_TOKEN", "_KEY", "_SECRET", "_PASSWORD", "_CREDENTIAL", "_CREDENTIALS", "_API_KEY", "_APIKEY", "_AUTH", "_PAT",
};

base::Status refuseName(std::string_view name) {
  return base::fail(base::Errc::permission, fmt::format("command {} is not in the allowed list", base::quote(name)));
}

bool partHasVariableArithmetic(const shell::WordPart& part, bool inArithmetic);

bool wordHasVariableArithmetic(const shell::Word& word, bool inArithmetic = false) {
  return std::any_of(word.parts.begin(), word.parts.end(),
                     [&](const shell::WordPart& p) { return partHasVariableArithmetic(p, inArithmetic); });
}

bool partHasVariableArithmetic(const shell::WordPart& part, bool inArithmetic) {
  using shell::PartKind;
  switch (part.kind) {
    case PartKind::arithmetic:
      return std::any_of(part.parts.begin(), part.parts.end(),
                         [](const shell::WordPart& p) { return partHasVariableArithmetic(p, true); });
    case PartKind::param:
      if (inArithmetic) return true;
      return std::any_of(part.arg.begin(), part.arg.end(),
                         [](const shell::Word& w) { return wordHasVariableArithmetic(w); });
    case PartKind::commandSubst:
    case PartKind::backquoted:
      // The commands inside are checked on their own; their output is not,
      // so it must not be evaluated as arithmetic.
      return inArithmetic;
    case PartKind::doubleQuoted:
      return std::any_of(part.parts.begin(), part.parts.end(),
                         [&](const shell::WordPart& p) { return partHasVariableArithmetic(p, inArithmetic); });
    case PartKind::literal:
    case PartKind::singleQuoted:
    case PartKind::ansiQuoted:
      // Inside an expression any name is a variable; numbers and operators are not.
      return inArithmetic && std::any_of(part.text.begin(), part.text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
             });
  }
  return false;
}

bool commandHasVariableArithmetic(const shell::Command& cmd) {
  auto anyWord = [](const std::vector<shell::Word>& words) {
    return std::any_of(words.begin(), words.end(), [](const shell::Word& w) { return wordHasVariableArithmetic(w); });
  };
  if (anyWord(cmd.words)) return true;
  for (const auto& a : cmd.assignments)
    if (wordHasVariableArithmetic(a.value)) return true;
  for (const auto& r : cmd.redirects) {
    if (wordHasVariableArithmetic(r.target)) return true;
    if (r.heredoc && !r.heredoc->quoted && wordHasVariableArithmetic(r.heredoc->body)) return true;
  }
  for (const auto& item : cmd.items)
    if (anyWord(item.patterns)) return true;
  return false;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    auto d = base::decodeUtf8(text);
    if (d.length == 0 || !base::isSpaceCodePoint(d.cp)) break;
    text.remove_prefix(d.length);
  }
  for (;;) {
    if (text.empty()) return text;
    // Find the start of the last UTF-8 sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = base::decodeUtf8(text.substr(start));
    if (d.length != text.size() - start || !base::isSpaceCodePoint(d.cp)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

ExtractedCommands extractCommands(std::string_view line) {
  ExtractedCommands out;
  auto script = shell::parse(line);
  if (!script) {
    out.names.emplace_back(line);
    return out;
  }
  out.parsed = true;
  shell::walkCommands(*script, [&](const shell::Command& cmd) {
    if (!out.variableArithmetic && commandHasVariableArithmetic(cmd)) out.variableArithmetic = true;
    if (cmd.kind != shell::CommandKind::simple || cmd.words.empty()) return;
    std::string name = shell::printWord(cmd.words.front());
    if (!name.empty()) out.names.push_back(std::move(name));
  });
  return out;
}

bool matchAllowCommandPattern(std::string_view pattern, std::string_view name) {
  // Every rule needs the first characters to agree unless the pattern is all star.
  if (!pattern.empty() && pattern[0] != '*' && (name.empty() || name[0] != pattern[0])) return false;
  if (pattern.ends_with(" *") || pattern.ends_with('*')) {
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  if (name == pattern) return true;
  return name.size() > pattern.size() && name.starts_with(pattern) && name[pattern.size()] == ' ';
}

bool matchDenyCommandPattern(std::string_view pattern, std::string_view name, std::string_view line) {
  if (name == pattern) return true;
  if (name.size() > pattern.size() && name.starts_with(pattern) && name[pattern.size()] == ' ') {
    return true;
  }
  return line.find(pattern) != std::string_view::npos;
}

bool isSensitiveEnv(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string_view u = upper;
  if (std::find(kSensitiveNames.begin(), kSensitiveNames.end(), u) != kSensitiveNames.end()) {
    return true;
  }
  return std::any_of(kSensitiveEndings.begin(), kSensitiveEndings.end(),
                     [&](std::string_view end) { return u.ends_with(end); });
}

base::Status validateCommand(std::string_view command, const std::vector<std::string>& allowed,
                             const std::vector<std::string>& denied) {
  std::string_view line = trimUnicodeSpace(command);
  ExtractedCommands found = extractCommands(line);

  for (const std::string& pattern : denied) {
    // The substring test covers the line once; names are then compared alone.
    bool hit = line.find(pattern) != std::string_view::npos ||
               std::any_of(found.names.begin(), found.names.end(),
                           [&](const std::string& name) { return matchDenyCommandPattern(pattern, name, {}); });
    if (hit) return base::fail(base::Errc::permission, "command is not allowed: matches denied pattern");
  }

  if (allowed.empty()) return {};
  if (!found.parsed || found.names.empty() || found.variableArithmetic) return refuseName(line);
  for (const std::string& name : found.names) {
    bool ok = std::any_of(allowed.begin(), allowed.end(),
                          [&](const std::string& pattern) { return matchAllowCommandPattern(pattern, name); });
    if (!ok) return refuseName(name);
  }
  return {};
}

}  // namespace tunnel::tools
