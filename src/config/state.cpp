/*
 * Reads and writes the state file, going through statePath, base file I/O and the YAML codec.
 * loadState decodes the file into a State, and State::save encodes and replaces it;
 * saveLastContextID and getLastContextID are built on those two.
 */
#include "config/state.h"

#include "base/file_io.h"
#include "config/config.h"
#include "config/yaml_codec.h"

namespace config {

base::Result<State> loadState() {
  auto path = statePath();
  if (!path) return std::unexpected(path.error());
  State state;
  auto contents = base::readFile(*path);
  if (!contents) return base::wrapped(contents.error(), "failed to read state file");
  // An empty read result (the missing-file case) is not an error; a default State comes back.
  if (!*contents) return state;
  if (auto st = detail::decodeState((*contents)->data, state); !st) {
    return base::wrapped(st.error(), "failed to parse state file");
  }
  return state;
}

base::Status State::save() {
  auto path = statePath();
  if (!path) return std::unexpected(path.error());
  if (auto st = base::makeDirs(path->parent_path()); !st) {
    return base::wrapped(st.error(), "failed to create state directory");
  }
  auto text = detail::encodeState(*this);
  if (!text) return base::wrapped(text.error(), "failed to marshal state");
  if (auto st = base::writeFileAtomic(*path, *text, base::Sync::replaceOnly); !st)
    return base::wrapped(st.error(), "failed to write state file");
  return {};
}

base::Status saveLastContextID(const std::string& id) {
  auto loaded = loadState();
  // Continuing the same conversation leaves the file as it is.
  if (loaded && loaded->lastContextID == id) return {};
  // A failed load, even a parse error, is dropped here, so the file is rewritten holding only the
  // new id.
  State state = loaded ? *loaded : State{};
  state.lastContextID = id;
  return state.save();
}

base::Result<std::string> getLastContextID() {
  auto state = loadState();
  if (!state) return std::unexpected(state.error());
  // An empty id counts as no session.
  if (state->lastContextID.empty()) return base::fail(base::Errc::notFound, "no previous chat session found");
  return state->lastContextID;
}

}  // namespace config
