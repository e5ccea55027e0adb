#pragma once
// One entry of the tool catalogue registered with the server, in the MCP tool
// shape: the tool registry makes them, the CLI service client sends them.
#include <optional>
#include <string>

namespace cliservice {

// Behaviour hints; an absent hint is distinct from false.
struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

struct MCPTool {
  std::string name;  // tool name, "_", action name
  std::string description;
  std::string inputSchema;  // raw JSON schema object, as the action gave it; empty: left out
  std::optional<ToolAnnotations> annotations;
};

}  // namespace cliservice
