#pragma once
#include "cmdline/command.h"

#include <memory>

namespace cli {

// "prompt <message>": one exchange with the assistant for scripts, reported as
// text, one JSON object or a stream of JSON events; exit status 0 only when
// the exchange completed.
std::unique_ptr<cmdline::Command> newPromptCommand();

}  // namespace cli
