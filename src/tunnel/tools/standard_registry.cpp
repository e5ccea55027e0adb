#include "tunnel/tools/standard_registry.h"

#include "tunnel/tools/filesystem_tool.h"
#include "tunnel/tools/terminal_tool.h"

namespace tunnel::tools {

std::shared_ptr<Registry> buildRegistry(const config::Config& cfg, bool filesystem, bool terminal) {
  config::TunnelConfig tunnelCfg = cfg.tunnel.value_or(config::TunnelConfig{});
  auto registry = std::make_shared<Registry>();
  if (filesystem) {
    std::vector<std::string> deny = tunnelCfg.tools.filesystem.denyPaths;
    deny.insert(deny.end(), tunnelCfg.security.globalDeny.begin(), tunnelCfg.security.globalDeny.end());
    registry->registerTool(newFilesystemTool([] { return config::load(); }, std::move(deny), 0));
  }
  if (terminal) {
    TerminalOptions opts;
    opts.allowedCommands = tunnelCfg.tools.terminal.allowedCommands;
    opts.denyCommands = tunnelCfg.tools.terminal.denyCommands;
    opts.passthroughEnv = tunnelCfg.tools.terminal.passthroughEnv;
    opts.loadProjects = []() -> base::Result<std::vector<ProjectDir>> {
      auto c = config::load();
      if (!c) return base::wrapped(c.error(), "failed to load config");
      std::vector<ProjectDir> out;
      for (const auto& p : c->projects) out.push_back({p.name, p.path});
      return out;
    };
    registry->registerTool(newTerminalTool(std::move(opts)));
  }
  return registry;
}

}  // namespace tunnel::tools
