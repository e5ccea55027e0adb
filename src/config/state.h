#pragma once
// The state file (state.yaml in the home configuration directory): what the
// program remembers between runs that is not configuration.
#include "base/error.h"

#include <string>

namespace config {

struct State {
  std::string lastContextID;  // key last-context-id, left out when empty

  // Writes the state file atomically (directory 0700, file 0600). Errors:
  // "failed to create state directory: %w", "failed to marshal state: %w",
  // "failed to write state file: %w".
  base::Status save();
};

// A missing file gives an empty State. Errors: "failed to read state file: %w",
// "failed to parse state file: %w", or the home-directory error.
base::Result<State> loadState();

// Loads the state (starting empty on any load error), sets the id, saves.
base::Status saveLastContextID(const std::string& id);

// The last id; a load error unchanged, or "no previous chat session found".
base::Result<std::string> getLastContextID();

}  // namespace config
