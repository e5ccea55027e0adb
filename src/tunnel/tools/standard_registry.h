#pragma once
// The tools a tunnel of this program offers, built from the configuration the
// same way for `tunnel connect` and for the chat's own tunnel.
#include "base/error.h"
#include "config/config.h"
#include "tunnel/tools/registry.h"

#include <memory>
#include <string>

namespace tunnel::tools {

struct ToolSet {
  std::shared_ptr<Registry> registry;
  // The start-up line that follows the terminal tool's line, without its
  // indent ("terminal sandbox: workspace, network off (landlock v4)"); empty
  // when the terminal tool or its sandbox is off.
  std::string sandboxLine;
};

// A registry with the filesystem tool (its extra deny patterns are
// tunnel.tools.filesystem.deny_paths, then tunnel.security.global_deny; the
// default size limit) when `filesystem`, and the terminal tool (the allowed,
// denied and passed-through lists and the sandbox of tunnel.tools.terminal)
// when `terminal`. Both re-read the configuration file for projects and
// allowed paths. A missing tunnel section gives empty lists. Fails only on a
// terminal sandbox setting it does not know, and only when `terminal`.
base::Result<ToolSet> buildRegistry(const config::Config& cfg, bool filesystem, bool terminal);

}  // namespace tunnel::tools
