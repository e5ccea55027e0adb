#pragma once
// Maps tool names to tools and builds the two outward views of the catalogue.
// Filled before any tunnel starts and read-only afterwards, so it may then be
// shared by several threads.
#include "tunnel/tools/tool.h"

#include <functional>
#include <map>
#include <memory>

namespace tunnel::tools {

class Registry {
 public:
  // Stores the tool under its name(); a tool of the same name is replaced.
  void registerTool(std::shared_ptr<const Tool> tool);

  // Hands the call to the named tool unchanged and returns its result or
  // error; an unregistered name gives "unknown tool: <name>".
  base::Result<nlohmann::ordered_json> execute(std::string_view toolName, std::string_view action,
                                               std::string_view input, std::stop_token stop,
                                               base::Deadline deadline) const;

  // One summary per tool, tools in name order, actions in the tool's order.
  std::vector<ToolSummary> summary() const;

  // One entry per action of every tool, tools in name order (so the catalogue
  // and its hash are the same from run to run for the same tools).
  std::vector<cliservice::MCPTool> toMCPTools() const;

 private:
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

// JSON forms, members in wire order, empty optional members left out.
nlohmann::ordered_json toJson(const cliservice::ToolAnnotations& annotations);
nlohmann::ordered_json toJson(const Action& action);
nlohmann::ordered_json toJson(const cliservice::MCPTool& tool);
nlohmann::ordered_json toJson(const ToolSummary& summary);
nlohmann::ordered_json toJson(const std::vector<cliservice::MCPTool>& tools);

}  // namespace tunnel::tools
