#pragma once
#include "agents_md/generator.h"
#include "cmdline/command.h"

#include <memory>
#include <string>
#include <vector>

namespace cli {

// The "agents-md [directory...]" command.
std::unique_ptr<cmdline::Command> newAgentsMdCommand();

// Asks for the template values (unless options.nonInteractive) and generates
// the file in each directory in turn ("." when none is given); the first
// error ends the run, leaving later directories untouched.
base::Status runGenerateAgentMDFiles(const agents_md::AgentMDOptions& options, std::vector<std::string> directories);

}  // namespace cli
