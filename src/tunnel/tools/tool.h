#pragma once
// The contract every local tool of the tunnel implements, and the records
// that describe its actions to the server.
#include "base/deadline.h"
#include "base/error.h"
#include "cliservice/mcp_tool.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel::tools {

using cliservice::MCPTool;
using cliservice::ToolAnnotations;

struct Action {
  std::string name;         // unique within the tool, e.g. "read_file"
  std::string description;  // may be empty
  std::string inputSchema;  // raw JSON Schema object; empty when there is none
  std::optional<cliservice::ToolAnnotations> annotations;
};

struct ToolSummary {
  std::string name;
  std::string description;
  std::vector<std::string> actions;
};

// A local tool. Implementations keep no mutable state between calls, so one
// object may be used from several tunnel threads at once.
class Tool {
 public:
  virtual ~Tool() = default;

  // The tool's actions, in a fixed order.
  virtual std::vector<Action> actions() const = 0;
  // One-line description of the tool.
  virtual std::string description() const = 0;
  // Runs one action with its raw JSON input; blocks until it is done, `stop`
  // is requested or `deadline` passes. An unknown action gives
  // "unknown action: <name>". The result is any JSON value.
  virtual base::Result<nlohmann::ordered_json> execute(std::string_view action, std::string_view input,
                                                       std::stop_token stop, base::Deadline deadline) const = 0;
  // The registry name ("filesystem", "terminal").
  virtual std::string name() const = 0;
};

}  // namespace tunnel::tools
