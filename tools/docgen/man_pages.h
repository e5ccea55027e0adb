#pragma once
// Manual pages written from the command tree itself, so that they list
// exactly the commands and flags the program accepts: one page for the
// program (every command with its flags, the environment, the files and the
// exit status) and one per top-level command.
#include "cmdline/command.h"

#include <string>
#include <vector>

namespace docgen {

struct ManPage {
  std::string name;  // "tesmiro-assistant-chat": the file is name + ".1"
  std::string text;  // roff source for the man macros
};

// `date` is the release date shown in the page footer ("2026-12-15").
std::vector<ManPage> manPages(const cmdline::Command& root, const std::string& version, const std::string& date);

// The text as roff shows it literally: backslashes escaped, a leading dot or
// quote protected, characters outside ASCII written as \[uXXXX].
std::string roffEscape(const std::string& text);

}  // namespace docgen
