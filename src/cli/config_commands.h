#pragma once
#include "cmdline/command.h"

#include <memory>

namespace cli {

// The "config" command group: instances, projects and the file in use.
std::unique_ptr<cmdline::Command> newConfigCommand();

// "~" and "~/..." become the home directory; anything else is unchanged.
base::Result<std::string> expandPath(const std::string& path);

// Non-empty, starts with an ASCII letter or digit, then letters, digits, '-' or '_'.
bool isValidProjectName(std::string_view name);

// How `config current` shows a token: environment references whole, short
// tokens as "****", longer ones as their first 8 characters and "****".
std::string maskToken(std::string_view token);

}  // namespace cli
