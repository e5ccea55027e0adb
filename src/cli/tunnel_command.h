#pragma once
#include "cmdline/command.h"
#include "config/config.h"

#include <memory>
#include <optional>

namespace cli {

// The "tunnel" command group with "connect".
std::unique_ptr<cmdline::Command> newTunnelCommand();

// Which tools `tunnel connect` enables: a flag's value when it was given
// (nullopt: not given), else the configuration's `enabled` when set, else the
// default (filesystem on, terminal off).
struct ToolDecision {
  bool filesystem = true;
  bool terminal = false;
};
ToolDecision decideTools(const config::Config& cfg, std::optional<bool> filesystemFlag,
                         std::optional<bool> terminalFlag);

}  // namespace cli
