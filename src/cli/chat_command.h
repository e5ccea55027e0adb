#pragma once
#include "cli/command.h"

#include <memory>

namespace cli {

// "chat": the full-screen interactive chat with the assistant.
std::unique_ptr<Command> newChatCommand();

}  // namespace cli
