#pragma once

namespace cli {

// Builds the command tree, runs the command named by the arguments and
// returns the process exit status (0 or 1). Errors are printed once.
int execute(int argc, char** argv, const char* version);

}  // namespace cli
