#include "tunnel/tools/standard_registry.h"

#include "tunnel/tools/filesystem_tool.h"
#include "tunnel/tools/terminal_tool.h"

#include <cstdlib>

namespace tunnel::tools {

base::Result<ToolSet> buildRegistry(const config::Config& cfg, bool filesystem, bool terminal) {
  config::TunnelConfig tunnelCfg = cfg.tunnel.value_or(config::TunnelConfig{});
  ToolSet set;
  set.registry = std::make_shared<Registry>();
  if (filesystem) {
    std::vector<std::string> deny = tunnelCfg.tools.filesystem.denyPaths;
    deny.insert(deny.end(), tunnelCfg.security.globalDeny.begin(), tunnelCfg.security.globalDeny.end());
    set.registry->registerTool(newFilesystemTool([] { return config::load(); }, std::move(deny), 0));
  }
  if (terminal) {
    const config::TerminalToolConfig& term = tunnelCfg.tools.terminal;
    auto sandbox = sandboxSettings(term.sandbox, term.sandboxNetwork);
    if (!sandbox) return std::unexpected(sandbox.error());
    TerminalOptions opts;
    opts.allowedCommands = term.allowedCommands;
    opts.denyCommands = term.denyCommands;
    opts.passthroughEnv = term.passthroughEnv;
    opts.loadProjects = []() -> base::Result<std::vector<ProjectDir>> {
      auto c = config::load();
      if (!c) return base::wrapped(c.error(), "failed to load config");
      std::vector<ProjectDir> out;
      for (const auto& p : c->projects) out.push_back({p.name, p.path});
      return out;
    };
    opts.sandbox = *sandbox;
    // A command that could rewrite this program's settings could switch its
    // own sandbox off for the next start; one that could write the home
    // directory could plant start-up files for the user's shell.
    if (const char* home = std::getenv("HOME"); home && *home) opts.keepReadOnly.emplace_back(home);
    if (auto dir = config::homeConfigDir()) opts.keepReadOnly.push_back(dir->string());
    if (!cfg.path().empty()) {
      std::error_code ec;
      auto file = std::filesystem::absolute(cfg.path(), ec);
      if (!ec) opts.keepReadOnly.push_back(file.parent_path().string());
    }
    auto tool = newTerminalTool(std::move(opts));
    if (tool->sandbox().mode != SandboxMode::off) {
      set.sandboxLine = "terminal sandbox: " + describeSandbox(tool->sandbox(), tool->sandboxSupport());
    }
    set.registry->registerTool(std::move(tool));
  }
  return set;
}

}  // namespace tunnel::tools
