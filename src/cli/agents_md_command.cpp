/*
 * Builds the "agents-md" command, turns its flags into generation options and writes an
 * instruction file into each directory named on the command line. The command's action copies the
 * flags into `AgentMDOptions` and passes them with the positional arguments to
 * `runGenerateAgentMDFiles`. That function checks the output name, then (unless non-interactive)
 * asks its questions once on the terminal, offering the instances in the configuration. It
 * generates each directory in turn with the same answers, and either prints the content (dry run)
 * or reports which file was written or merged.
 */
#include "cli/agents_md_command.h"

#include "agents_md/prompts.h"
#include "cli/console.h"
#include "config/config.h"

#include <fmt/format.h>

#include <ext/stdio_sync_filebuf.h>

#include <cstdio>
#include <istream>
#include <ostream>

namespace cli {

namespace {

// The configured instances to offer, or none when the configuration cannot be read.
std::vector<agents_md::InstanceEntry> configuredInstances() {
  auto cfg = config::load();
  if (!cfg) return {};
  std::vector<agents_md::InstanceEntry> entries;
  for (const auto& [name, instance] : cfg->instances) {
    // The third field marks the entry whose name matches the configuration's current instance, so
    // at most one entry is flagged.
    entries.push_back({name, instance.resolvedURL(), name == cfg->currentInstance});
  }
  return entries;
}

// Writes the bytes as they are, with no newline added, and flushes at once so each piece of
// dry-run output is out before the next directory is generated.
void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The positional arguments become the directory list; the command accepts any number of them,
// including none.
base::Status runAgentsMd(cmdline::Invocation& inv) {
  agents_md::AgentMDOptions options;
  options.output = inv.getString("output");
  options.force = inv.getBool("force");
  options.dryRun = inv.getBool("dry-run");
  options.nonInteractive = inv.getBool("non-interactive");
  return runGenerateAgentMDFiles(options, inv.args());
}

}  // namespace

base::Status runGenerateAgentMDFiles(const agents_md::AgentMDOptions& options, std::vector<std::string> directories) {
  // Checked before any prompt, so a bad output name fails without asking the user anything.
  if (auto valid = agents_md::validateOutput(options.output); !valid) return valid;
  if (directories.empty()) directories.push_back(".");

  agents_md::AgentMDTemplateData data;
  if (!options.nonInteractive) {
    // Streams over the C standard streams, set up as the standard ones are (reading
    // flushes the output first, errors are written at once), made here rather than with
    // <iostream>, whose set-up every start of the program would pay for.
    __gnu_cxx::stdio_sync_filebuf<char> inBuf(stdin), outBuf(stdout), errBuf(stderr);
    std::istream in(&inBuf);
    std::ostream out(&outBuf), err(&errBuf);
    in.tie(&out);
    err.tie(&out);
    err.setf(std::ios_base::unitbuf);
    agents_md::LineInput input(in);
    data = agents_md::promptForContext(input, out, err, configuredInstances());
    // Pushes the last prompt text to stdout before the local streams and buffers go out of scope.
    out.flush();
  }

  for (std::size_t i = 0; i < directories.size(); ++i) {
    const std::string& dir = directories[i];
    // Headings and separators appear only for a dry run over several directories: for "a" and "b"
    // the output is "# a", a's content, "---", "# b", b's content.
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

std::unique_ptr<cmdline::Command> newAgentsMdCommand() {
  auto cmd = std::make_unique<cmdline::Command>("agents-md [directory...]",
                                                "Generate AGENTS.md guidance files for using tesmiro-assistant",
                                                cmdline::Args::any());
  cmd->setLong(
      "Generate an AGENTS.md file for one or more directories.\n\n"
      "The command writes practical guidance for using tesmiro-assistant in a project.\n"
      "When run interactively it reads configured instances and lets you choose which\n"
      "ones to include in the setup section with their real URLs pre-filled.\n\n"
      "If the target file already exists the tesmiro-assistant section is added or\n"
      "updated in place; use --force to overwrite the entire file instead.");
  // The default name is still checked by `validateOutput` at run time like any other value.
  cmd->addFlag(cmdline::Flag{.name = "output",
                             .shorthand = 'o',
                             .help = "Output filename to create in each target directory",
                             .defaultValue = "AGENTS.md"});
  cmd->addFlag(cmdline::Flag{.name = "force",
                             .shorthand = 'f',
                             .type = cmdline::FlagType::boolean,
                             .help = "Overwrite output file if it already exists"});
  cmd->addFlag(cmdline::Flag{.name = "dry-run",
                             .type = cmdline::FlagType::boolean,
                             .help = "Print generated AGENTS.md content instead of writing files"});
  cmd->addFlag(cmdline::Flag{.name = "non-interactive",
                             .type = cmdline::FlagType::boolean,
                             .help = "Skip interactive prompts (use generic placeholders)"});
  cmd->setAction(runAgentsMd);
  return cmd;
}

}  // namespace cli
