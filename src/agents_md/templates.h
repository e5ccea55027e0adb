#pragma once
// Rendering of the two AGENTS.md templates ("agent.md.tmpl", the whole file,
// and "section.md.tmpl", the program's marked section) with mustache.
//
// The templates are compiled into the program and checked by a build step
// (agents_md_template_check), so a broken template stops the build; they are
// parsed once, on first use, and every render starts from a copy of the parsed
// tree. Values are inserted as they are, without HTML escaping: the output is
// Markdown, not HTML.
//
// The mustache library drops a blank line that follows a rendered section but
// keeps one that follows a skipped section, so the templates put section tags
// inline and keep the line feeds (blank lines included) inside the sections.
#include "agents_md/embedded_templates.h"
#include "base/error.h"

#include <span>
#include <string>
#include <vector>

namespace agents_md {

struct InstanceChoice {
  std::string name;
  std::string url;
};

// What the templates show. All empty in non-interactive mode.
struct AgentMDTemplateData {
  std::vector<InstanceChoice> instances{};  // in the order chosen
  std::vector<std::string> datasources{};
  std::string namespaceName{};
};

// "<name>: <parse error>" for each template that does not parse, plus one
// line for each of the two required templates that is missing. Empty when
// all is well.
std::vector<std::string> checkTemplates(std::span<const EmbeddedTemplate> templates);

// The marked section, from its begin marker to its end marker and a line feed.
base::Result<std::string> renderSectionTemplate(const AgentMDTemplateData& data);
// The whole file: a heading, the section and a line feed.
base::Result<std::string> renderFullTemplate(const AgentMDTemplateData& data);

// `text` quoted for the inside of a double-quoted shell word: \ " $ and `
// get a backslash, so an example command stays one argument when copied.
std::string escapeForDoubleQuotes(std::string_view text);

}  // namespace agents_md
