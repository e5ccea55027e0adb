#pragma once
#include "cmdline/command.h"

#include <memory>
#include <string>

namespace cli {

// The root command with every subcommand that exists, the version flag and
// the pre-run hook that moves plain tokens into the keychain.
std::unique_ptr<cmdline::Command> newRootCommand(const std::string& version);

// Builds the command tree, runs the command named by the arguments and
// returns the process exit status (0 or 1). Errors are printed once.
int execute(int argc, char** argv, const char* version);

}  // namespace cli
