/*
 * Stores tools by name in a sorted map and dispatches calls to them. It builds two listings from
 * that map: a per-tool summary, and a flat MCP list with one entry per action. The toJson
 * overloads turn annotations, actions, MCP tools and summaries into ordered JSON, keeping
 * insertion order as member order.
 */
#include "tunnel/tools/registry.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tunnel::tools {

using nlohmann::ordered_json;

void Registry::registerTool(std::shared_ptr<const Tool> tool) {
  // The name is read into a local before tool is moved into the map.
  std::string name = tool->name();
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

base::Result<ordered_json> Registry::execute(std::string_view toolName, std::string_view action, std::string_view input,
                                             std::stop_token stop, base::Deadline deadline) const {
  // The transparent comparator lets a string_view be looked up without building a std::string.
  auto it = tools_.find(toolName);
  if (it == tools_.end()) return base::fail(base::Errc::notFound, fmt::format("unknown tool: {}", toolName));
  return it->second->execute(action, input, std::move(stop), deadline);
}

std::vector<ToolSummary> Registry::summary() const {
  std::vector<ToolSummary> out;
  // The map key is ignored here, and tool->name() is asked again. Iteration follows key order.
  for (const auto& [name, tool] : tools_) {
    ToolSummary s;
    s.name = tool->name();
    s.description = tool->description();
    for (const Action& a : tool->actions()) s.actions.push_back(a.name);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<cliservice::MCPTool> Registry::toMCPTools() const {
  std::vector<cliservice::MCPTool> out;
  for (const auto& [name, tool] : tools_) {
    std::string toolName = tool->name();
    std::string toolDescription = tool->description();
    for (const Action& a : tool->actions()) {
      cliservice::MCPTool m;
      // Entries are named "<tool>_<action>", so tool "git" with action "status" gives
      // "git_status". An action without its own description takes the tool's description.
      m.name = toolName + "_" + a.name;
      m.description = a.description.empty() ? toolDescription : a.description;
      m.inputSchema = a.inputSchema;
      m.annotations = a.annotations;
      out.push_back(std::move(m));
    }
  }
  return out;
}

namespace {

// Raw schema text as a JSON value; text that is not JSON is kept as a string
// rather than lost.
ordered_json rawJson(const std::string& text) {
  // Parsing runs with no callback and exceptions off, so bad text yields a discarded value instead
  // of throwing.
  ordered_json value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return ordered_json(text);
  return value;
}

}  // namespace

ordered_json toJson(const cliservice::ToolAnnotations& a) {
  ordered_json j = ordered_json::object();
  // Each hint is written only when set, so an unset hint is absent rather than false.
  if (a.readOnlyHint) j["readOnlyHint"] = *a.readOnlyHint;
  if (a.destructiveHint) j["destructiveHint"] = *a.destructiveHint;
  if (a.idempotentHint) j["idempotentHint"] = *a.idempotentHint;
  if (a.openWorldHint) j["openWorldHint"] = *a.openWorldHint;
  return j;
}

ordered_json toJson(const Action& a) {
  ordered_json j = ordered_json::object();
  j["name"] = a.name;
  // Unlike the MCPTool form below, the description is written here even when empty.
  j["description"] = a.description;
  if (!a.inputSchema.empty()) j["input_schema"] = rawJson(a.inputSchema);
  if (a.annotations) j["annotations"] = toJson(*a.annotations);
  return j;
}

ordered_json toJson(const cliservice::MCPTool& t) {
  ordered_json j = ordered_json::object();
  j["name"] = t.name;
  if (!t.description.empty()) j["description"] = t.description;
  if (!t.inputSchema.empty()) j["inputSchema"] = rawJson(t.inputSchema);
  if (t.annotations) j["annotations"] = toJson(*t.annotations);
  return j;
}

ordered_json toJson(const ToolSummary& s) {
  ordered_json j = ordered_json::object();
  j["name"] = s.name;
  j["description"] = s.description;
  // The action names become a JSON array of strings in the tool's order.
  j["actions"] = s.actions;
  return j;
}

ordered_json toJson(const std::vector<cliservice::MCPTool>& tools) {
  ordered_json j = ordered_json::array();
  for (const cliservice::MCPTool& t : tools) j.push_back(toJson(t));
  return j;
}

}  // namespace tunnel::tools
