// Build step: fails the build when an embedded AGENTS.md template is missing
// or does not parse, so that no user ever runs a program with a broken one.
#include "agents_md/embedded_templates.h"
#include "agents_md/templates.h"

#include <cstdio>

int main() {
  auto problems = agents_md::checkTemplates(agents_md::embeddedTemplates());
  for (const auto& p : problems) std::fprintf(stderr, "AGENTS.md template %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
