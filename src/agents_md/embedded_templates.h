#pragma once
// The AGENTS.md templates, compiled into the program from
// src/agents_md/templates/*.tmpl at build time.
#include <span>
#include <string_view>

namespace agents_md {

struct EmbeddedTemplate {
  std::string_view name;  // file name, e.g. "section.md.tmpl"
  std::string_view text;
};

// Every embedded template, in file name order.
std::span<const EmbeddedTemplate> embeddedTemplates();

}  // namespace agents_md
