#pragma once
// The checks a command line passes before the terminal tool runs it: every
// command name the shell would run is found with the POSIX parser and held
// against the denied and allowed patterns. Pure functions; thread-safe.
#include "base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace tunnel::tools {

// Patterns every terminal tool refuses, before the user's own.
extern const std::vector<std::string> kDefaultDeniedCommands;
// Environment variables passed to commands, before the user's own.
extern const std::vector<std::string> kDefaultPassthroughEnv;

struct ExtractedCommands {
  // The first word of every simple command at every depth, printed as
  // written (quotes and expansions kept); the whole line when it does not parse.
  std::vector<std::string> names;
  bool parsed = false;
  // Some arithmetic expansion refers to a variable or a substitution. Shells
  // such as bash evaluate such a value as arithmetic again, array subscripts
  // included, so `x='a[$(cmd)]'; echo $((x))` runs cmd although no command
  // name shows it.
  bool variableArithmetic = false;
};

// `line` is expected to be trimmed already.
ExtractedCommands extractCommands(std::string_view line);

// Removes white space (ASCII and Unicode) from both ends.
std::string_view trimUnicodeSpace(std::string_view text);

// `pattern` allows `name`: "git" allows git and names that begin with "git ",
// "npm*" allows every name beginning with npm, "git *" names beginning with
// "git ".
bool matchAllowCommandPattern(std::string_view pattern, std::string_view name);

// `pattern` denies `name` when the name equals it or begins with it and a
// blank, or when the (trimmed) line contains it anywhere.
bool matchDenyCommandPattern(std::string_view pattern, std::string_view name, std::string_view line);

// Names of variables that are never passed to a command (compared in upper case).
bool isSensitiveEnv(std::string_view name);

// Refuses the line (Errc::permission) with "command is not allowed: matches
// denied pattern" or "command \"name\" is not in the allowed list". With a
// non-empty allowed list a line that does not parse is refused as a whole:
// another shell might run commands hidden in syntax this parser rejects.
base::Status validateCommand(std::string_view command, const std::vector<std::string>& allowed,
                             const std::vector<std::string>& denied);

}  // namespace tunnel::tools
