#pragma once
#include "cmdline/command.h"

#include <memory>
#include <stop_token>
#include <string>

namespace cli {

// The "auth" command: browser sign-in to one configured instance.
std::unique_ptr<cmdline::Command> newAuthCommand();

struct AuthOptions {
  std::string instance;     // empty: the current instance
  std::string bindAddress;  // empty: 127.0.0.1
};

// Signs in, stores the tokens with the instance and saves the configuration.
// `stop` (also requested by SIGINT or SIGTERM while it runs) cancels the wait.
base::Status runAuth(const AuthOptions& options, std::stop_token stop = {});

}  // namespace cli
