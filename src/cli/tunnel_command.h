#pragma once
#include "cli/command.h"
#include "config/config.h"

#include <memory>

namespace cli {

// The "tunnel" command group with "connect".
std::unique_ptr<Command> newTunnelCommand();

// Which tools `tunnel connect` enables: the flag's value, unless the flag was
// not given and the configuration sets `enabled`.
struct ToolDecision {
  bool filesystem = true;
  bool terminal = false;
};
ToolDecision decideTools(const config::Config& cfg, bool filesystemFlag, bool filesystemGiven, bool terminalFlag,
                         bool terminalGiven);

}  // namespace cli
