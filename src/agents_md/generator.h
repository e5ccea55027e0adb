#pragma once
// Writing AGENTS.md files: the program's section is inserted into an existing
// file or replaces an earlier copy of itself; a new file gets the whole
// template. Files are replaced atomically, so a failed write leaves the old
// file as it was.
#include "agents_md/templates.h"
#include "base/error.h"

#include <string>
#include <string_view>

namespace agents_md {

inline constexpr std::string_view kBeginMarker = "<!-- BEGIN tesmiro-assistant -->";
inline constexpr std::string_view kEndMarker = "<!-- END tesmiro-assistant -->";

struct AgentMDOptions {
  std::string output = "AGENTS.md";  // file name, relative to each directory
  bool force = false;
  bool dryRun = false;
  bool nonInteractive = false;
};

// Error "--output must name a file relative to the target directory, got %q"
// for an empty or absolute name. Checked before any directory is touched.
base::Status validateOutput(std::string_view output);

// The rendered section, or a marked block naming the render error.
std::string sectionOrFallback(const AgentMDTemplateData& data);
// The rendered file, or a short file naming the render error.
std::string fullOrFallback(const AgentMDTemplateData& data);

// Inserts `section` into `existing`: appended after one empty line when there
// is no begin marker; replacing everything from the begin marker on when it
// has no end marker; otherwise replacing the begin marker, the end marker and
// what lies between them.
std::string mergeAgentSection(std::string_view existing, std::string_view section);

struct GeneratedAgentMD {
  std::string target;   // absolute path of the file
  std::string content;  // what was (or, in a dry run, would be) written
  bool merged = false;  // the section went into an existing file
};

// Generates the file for one directory and, unless options.dryRun, writes it
// (a new file gets 0644; an existing file keeps its mode).
// Errors: "failed to resolve %q: %w", "failed to access %q: %w",
// "%q is not a directory", "failed to read existing %s: %w",
// "failed to write %s: %w".
base::Result<GeneratedAgentMD> runGenerateAgentMD(const AgentMDOptions& options, const std::string& directory,
                                                  const AgentMDTemplateData& data);

}  // namespace agents_md
