#pragma once
#include "cmdline/command.h"

#include <memory>

namespace cli {

// "chat": the full-screen interactive chat with the assistant.
std::unique_ptr<cmdline::Command> newChatCommand();

}  // namespace cli
