#include "cli/agents_md_command.h"

#include "agents_md/prompts.h"
#include "cli/console.h"
#include "config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace cli {

namespace {

// The configured instances to offer, or none when the configuration cannot be read.
std::vector<agents_md::InstanceEntry> configuredInstances() {
  auto cfg = config::load();
  if (!cfg) return {};
  std::vector<agents_md::InstanceEntry> entries;
  for (const auto& [name, instance] : cfg->instances) {
    entries.push_back({name, instance.resolvedURL(), name == cfg->currentInstance});
  }
  return entries;
}

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

base::Status runAgentsMd(Invocation& inv) {
  agents_md::AgentMDOptions options;
  options.output = inv.getString("output");
  options.force = inv.getBool("force");
  options.dryRun = inv.getBool("dry-run");
  options.nonInteractive = inv.getBool("non-interactive");
  return runGenerateAgentMDFiles(options, inv.args());
}

}  // namespace

base::Status runGenerateAgentMDFiles(const agents_md::AgentMDOptions& options, std::vector<std::string> directories) {
  if (auto valid = agents_md::validateOutput(options.output); !valid) return valid;
  if (directories.empty()) directories.push_back(".");

  agents_md::AgentMDTemplateData data;
  if (!options.nonInteractive) {
    agents_md::LineInput input(std::cin);
    data = agents_md::promptForContext(input, std::cout, std::cerr, configuredInstances());
    std::cout.flush();
  }

  for (std::size_t i = 0; i < directories.size(); ++i) {
    const std::string& dir = directories[i];
    if (options.dryRun && directories.size() > 1) {
      if (i > 0) printOut("\n---\n\n");
      printOut(fmt::format("# {}\n\n", dir));
    }
    auto generated = agents_md::runGenerateAgentMD(options, dir, data);
    if (!generated) return std::unexpected(generated.error());
    if (options.dryRun) {
      printOut(generated->content);
    } else if (generated->merged) {
      console::success("Updated tesmiro-assistant section in " + generated->target);
    } else {
      console::success("Generated " + generated->target);
    }
  }
  return {};
}

std::unique_ptr<Command> newAgentsMdCommand() {
  auto cmd = std::make_unique<Command>("agents-md [directory...]",
                                       "Generate AGENTS.md guidance files for using tesmiro-assistant", Args::any());
  cmd->setLong(
      "Generate an AGENTS.md file for one or more directories.\n\n"
      "The command writes practical guidance for using tesmiro-assistant in a project.\n"
      "When run interactively it reads configured instances and lets you choose which\n"
      "ones to include in the setup section with their real URLs pre-filled.\n\n"
      "If the target file already exists the tesmiro-assistant section is added or\n"
      "updated in place; use --force to overwrite the entire file instead.");
  cmd->addFlag(Flag{.name = "output",
                    .shorthand = 'o',
                    .help = "Output filename to create in each target directory",
                    .defaultValue = "AGENTS.md"});
  cmd->addFlag(Flag{.name = "force",
                    .shorthand = 'f',
                    .type = FlagType::boolean,
                    .help = "Overwrite output file if it already exists"});
  cmd->addFlag(Flag{.name = "dry-run",
                    .type = FlagType::boolean,
                    .help = "Print generated AGENTS.md content instead of writing files"});
  cmd->addFlag(Flag{.name = "non-interactive",
                    .type = FlagType::boolean,
                    .help = "Skip interactive prompts (use generic placeholders)"});
  cmd->setAction(runAgentsMd);
  return cmd;
}

}  // namespace cli
