#pragma once
// The unit file's text and the reading of `systemctl show` output: pure
// functions, no file system and no child processes.
#include "base/error.h"
#include "service/manager.h"

#include <string>
#include <string_view>

namespace service {

inline constexpr std::string_view kDocumentationURL = "https://tesmiro.com/docs/assistant/cli/tunnel/";

struct UnitValues {
  std::string binaryPath;  // absolute path of the program
  std::string homeDir;
  std::string configDir;  // the user's configuration base directory
  InstallOptions options;
};

// The 22 lines of the unit, each ending in a line feed. Values are written so
// that systemd reads back exactly the value: see unitValue. Error (before
// anything is written): those of unitValue.
base::Result<std::string> renderUnit(const UnitValues& values);

// Where a value goes in a unit line.
enum class UnitWord {
  word,      // a word of a list setting (ReadWritePaths=)
  program,   // the program of ExecStart=
  argument,  // a later word of ExecStart=, where "$" starts a variable
  quoted,    // inside a double-quoted string the caller writes
};

// A value as systemd reads it back. Plain values (letters, digits, non-ASCII
// and "/._-+,:@=") stay as they are; others are double-quoted with "\" and
// '"' escaped by a backslash (inside `quoted`, only escaped). "%" is always
// written "%%", and "$" in an argument "$$". Refused, naming `what`: a
// control character ("%s %q contains a control character") and, in the
// program, a quote or backslash, which systemd rejects in a program name
// ("%s %q contains a quote or backslash, which systemd does not accept in a
// program name").
base::Result<std::string> unitValue(std::string_view what, std::string_view value, UnitWord kind);

// Fills running, pid and status from the output of `systemctl show` with
// ActiveState, MainPID and SubState; installed, configPath and logPath are
// left as they are.
void applyShowOutput(std::string_view output, ServiceInfo& info);

}  // namespace service
