/*
 * Tests the tool registry with a stub tool that answers only the action "say" and returns its own
 * name and the raw input. Each test registers such stubs by name and then checks one of four
 * things: dispatch by tool name, the error texts for an unknown tool or action, replacement of an
 * earlier tool of the same name, and the MCP catalogue and summary built from the registered
 * tools, both as structs and as JSON.
 */
#include "tunnel/tools/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tunnel::tools {
namespace {

// A tool that answers with what it was asked.
class EchoTool final : public Tool {
 public:
  // The listed actions feed only the registry's catalogue and summary; execute() ignores them and
  // accepts "say" whatever the list holds.
  EchoTool(std::string name, std::vector<Action> actions, std::string description = "echo tool")
      : name_(std::move(name)), actions_(std::move(actions)), description_(std::move(description)) {}
  std::vector<Action> actions() const override { return actions_; }
  std::string description() const override { return description_; }
  base::Result<nlohmann::ordered_json> execute(std::string_view action, std::string_view input, std::stop_token,
                                               base::Deadline) const override {
    // Any other action fails here with invalidInput, so the "unknown action: shout" message
    // expected in DispatchesByToolName is exactly the text this stub produces.
    if (action != "say") return base::fail(base::Errc::invalidInput, "unknown action: " + std::string(action));
    // Echoing the tool's name lets a test tell which registered tool answered; the input comes
    // back as the unparsed string.
    return nlohmann::ordered_json{{"tool", name_}, {"input", std::string(input)}};
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  std::vector<Action> actions_;
  std::string description_;
};

// Empty description and schema are the interesting defaults: in the catalogue an empty action
// description falls back to the tool's description, and an empty schema leaves inputSchema out of
// the JSON.
Action action(std::string name, std::string description = "", std::string schema = "") {
  Action a;
  a.name = std::move(name);
  a.description = std::move(description);
  a.inputSchema = std::move(schema);
  return a;
}

TEST(Registry, DispatchesByToolName) {
  Registry reg;
  reg.registerTool(std::make_shared<EchoTool>("filesystem", std::vector<Action>{action("say")}));
  // The stop token and deadline are default-constructed; the stub never looks at them.
  auto ok = reg.execute("filesystem", "say", R"({"a":1})", {}, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["input"], R"({"a":1})");

  auto unknownTool = reg.execute("terminal", "execute", "{}", {}, {});
  ASSERT_FALSE(unknownTool.has_value());
  EXPECT_EQ(unknownTool.error().message, "unknown tool: terminal");

  auto unknownAction = reg.execute("filesystem", "shout", "{}", {}, {});
  ASSERT_FALSE(unknownAction.has_value());
  EXPECT_EQ(unknownAction.error().message, "unknown action: shout");
}

TEST(Registry, EmptyRegistryGivesEmptyViews) {
  Registry reg;
  EXPECT_TRUE(reg.summary().empty());
  EXPECT_TRUE(reg.toMCPTools().empty());
  EXPECT_EQ(toJson(reg.toMCPTools()).dump(), "[]");
}

// Both tools are named "t", so the summary keeps one entry, and its actions come from the second
// registration ("two"), not the first.
TEST(Registry, LaterToolOfTheSameNameReplacesTheFirst) {
  Registry reg;
  reg.registerTool(std::make_shared<EchoTool>("t", std::vector<Action>{action("one")}));
  reg.registerTool(std::make_shared<EchoTool>("t", std::vector<Action>{action("two")}));
  auto summary = reg.summary();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].actions, std::vector<std::string>{"two"});
}

// Tools come out ordered by tool name (filesystem before terminal, although registered after),
// actions keep their order within a tool, and each MCP name is tool and action joined by an
// underscore.
TEST(Registry, CatalogueInNameOrderWithJoinedNames) {
  Registry reg;
  cliservice::ToolAnnotations hints;
  hints.readOnlyHint = true;
  hints.openWorldHint = false;
  Action read = action("read_file", "", R"({"type":"object"})");
  read.annotations = hints;
  reg.registerTool(std::make_shared<EchoTool>("terminal", std::vector<Action>{action("execute", "Run it")},
                                              "Execute shell commands"));
  reg.registerTool(std::make_shared<EchoTool>("filesystem", std::vector<Action>{read, action("list_projects", "List")},
                                              "Read files"));

  auto tools = reg.toMCPTools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "filesystem_read_file");
  EXPECT_EQ(tools[0].description, "Read files");  // empty action description: the tool's
  EXPECT_EQ(tools[1].name, "filesystem_list_projects");
  EXPECT_EQ(tools[2].name, "terminal_execute");
  // In the JSON, inputSchema appears as a parsed object rather than a string, and annotations and
  // inputSchema are present only on the action that set them.
  EXPECT_EQ(toJson(tools).dump(),
            R"([{"name":"filesystem_read_file","description":"Read files","inputSchema":{"type":"object"},)"
            R"("annotations":{"readOnlyHint":true,"openWorldHint":false}},)"
            R"({"name":"filesystem_list_projects","description":"List"},)"
            R"({"name":"terminal_execute","description":"Run it"}])");

  auto summary = reg.summary();
  ASSERT_EQ(summary.size(), 2u);
  // The summary holds one entry per tool, with just the action names in registration order.
  EXPECT_EQ(toJson(summary[0]).dump(),
            R"({"name":"filesystem","description":"Read files","actions":["read_file","list_projects"]})");
}

}  // namespace
}  // namespace tunnel::tools
