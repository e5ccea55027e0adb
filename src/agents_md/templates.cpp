/*
 * Renders the two embedded templates with the kainjow mustache library. parsed() finds and parses
 * both templates once, with escaping turned off. render copies a parsed template for each call,
 * because rendering stores its errors in the template. toMustache turns AgentMDTemplateData into
 * the value tree that both templates read. renderFullTemplate renders the section first and passes
 * its text in as the "section" value. checkTemplates reports missing or unparsable templates for
 * the build step.
 */
#include "agents_md/templates.h"

#include "base/mustache.h"

#include <cassert>

namespace agents_md {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kFullName = "agent.md.tmpl";
constexpr std::string_view kSectionName = "section.md.tmpl";

// Linear search in which the first template with a matching name wins; nullptr when there is none.
const EmbeddedTemplate* findTemplate(std::span<const EmbeddedTemplate> templates, std::string_view name) {
  for (const auto& t : templates)
    if (t.name == name) return &t;
  return nullptr;
}

mustache::mustache parse(std::string_view text) {
  mustache::mustache tmpl{std::string(text)};
  // An identity escape, so that values reach the Markdown output unchanged.
  tmpl.set_custom_escape([](const std::string& s) { return s; });
  return tmpl;
}

struct Parsed {
  mustache::mustache full;
  mustache::mustache section;
};

// Parsed on first use; the build step has already checked that both exist and parse.
const Parsed& parsed() {
  // A function-local static is initialized once, and C++ makes that initialization thread-safe.
  static const Parsed templates = [] {
    const auto* full = findTemplate(embeddedTemplates(), kFullName);
    const auto* section = findTemplate(embeddedTemplates(), kSectionName);
    // assert checks only in debug builds. In other builds the presence of both templates rests on
    // checkTemplates having passed at build time.
    assert(full && section);
    return Parsed{parse(full->text), parse(section->text)};
  }();
  return templates;
}

base::Result<std::string> render(const mustache::mustache& parsedTemplate, const mustache::data& values) {
  mustache::mustache tmpl = parsedTemplate;  // rendering records its errors in the template
  std::string out = tmpl.render(values);
  if (!tmpl.is_valid()) return base::fail(base::Errc::internal, tmpl.error_message());
  return out;
}

mustache::data toMustache(const AgentMDTemplateData& d) {
  mustache::data values;
  // An explicit list type keeps an empty instance list a list, so a section over it renders zero
  // times.
  mustache::data instances{mustache::data::type::list};
  for (const auto& choice : d.instances) {
    mustache::data item;
    item.set("name", choice.name);
    item.set("url", choice.url);
    instances.push_back(item);
  }
  values.set("instances", instances);
  values.set("hasInstances", !d.instances.empty());

  mustache::data datasources{mustache::data::type::list};
  for (std::size_t i = 0; i < d.datasources.size(); ++i) {
    mustache::data item;
    item.set("name", d.datasources[i]);
    // "first" is true only for index 0, which lets a template treat the first datasource
    // differently from the rest.
    item.set("first", i == 0);
    datasources.push_back(item);
  }
  values.set("datasources", datasources);
  values.set("hasDatasources", !d.datasources.empty());
  // The first datasource escaped for a double-quoted shell word, or "" when there is none.
  values.set("firstDatasourceInShell", d.datasources.empty() ? std::string() : escapeForDoubleQuotes(d.datasources[0]));
  values.set("namespace", d.namespaceName);
  values.set("namespaceInShell", escapeForDoubleQuotes(d.namespaceName));
  values.set("hasNamespace", !d.namespaceName.empty());
  // True when either a datasource or a namespace was given, e.g. one datasource and an empty
  // namespace.
  values.set("hasDefaults", !d.datasources.empty() || !d.namespaceName.empty());
  return values;
}

}  // namespace

std::vector<std::string> checkTemplates(std::span<const EmbeddedTemplate> templates) {
  std::vector<std::string> problems;
  for (std::string_view required : {kFullName, kSectionName}) {
    if (!findTemplate(templates, required)) problems.push_back(std::string(required) + ": missing");
  }
  // Every template given is parsed, not only the two required ones, and each one that fails adds
  // one problem line.
  for (const auto& t : templates) {
    auto tmpl = parse(t.text);
    if (!tmpl.is_valid()) problems.push_back(std::string(t.name) + ": " + tmpl.error_message());
  }
  return problems;
}

base::Result<std::string> renderSectionTemplate(const AgentMDTemplateData& data) {
  return render(parsed().section, toMustache(data));
}

base::Result<std::string> renderFullTemplate(const AgentMDTemplateData& data) {
  auto section = renderSectionTemplate(data);
  // A section error is returned as it is, and the full template is not rendered.
  if (!section) return section;
  mustache::data values = toMustache(data);
  values.set("section", *section);
  return render(parsed().full, values);
}

std::string escapeForDoubleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each special character gets one backslash before it: a"b becomes a\"b, and $HOME becomes
    // \$HOME.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace agents_md
