#pragma once
// The tools a tunnel of this program offers, built from the configuration the
// same way for `tunnel connect` and for the chat's own tunnel.
#include "config/config.h"
#include "tunnel/tools/registry.h"

#include <memory>

namespace tunnel::tools {

// A registry with the filesystem tool (its extra deny patterns are
// tunnel.tools.filesystem.deny_paths, then tunnel.security.global_deny; the
// default size limit) when `filesystem`, and the terminal tool (the allowed,
// denied and passed-through lists of tunnel.tools.terminal) when `terminal`.
// Both re-read the configuration file for projects and allowed paths. A
// missing tunnel section gives empty lists.
std::shared_ptr<Registry> buildRegistry(const config::Config& cfg, bool filesystem, bool terminal);

}  // namespace tunnel::tools
