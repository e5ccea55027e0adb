#pragma once
#include "cmdline/command.h"

#include <memory>

namespace cli {

// "tunnel daemon" with install, uninstall, start, stop, restart, status and
// logs: the tunnel as a background service of the user.
std::unique_ptr<cmdline::Command> newDaemonCommand();

}  // namespace cli
